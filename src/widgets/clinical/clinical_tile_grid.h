#pragma once

#include <QList>
#include <QWidget>

#include <functional>

// Tiles in lines: as many a line as `perLine` gives for the grid's width and the text scale, each
// (width − gaps) / per line wide, with `gap` pixels across and between lines. A line is as tall as
// its tallest tile (a wrapped label is never cut), or every tile `tileHeight` tall when one is given.
class ClinicalTileGrid : public QWidget {
public:
    using PerLine = std::function<int(int width, double textScale)>;

    ClinicalTileGrid(QList<QWidget*> tiles, PerLine perLine, int gap, int hintWidth, int tileHeight = 0,
                     QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int perLine(int width) const;
    double tileWidth(int width, int per) const;
    QList<int> lineHeights(int width) const;

    QList<QWidget*> _tiles;
    PerLine _perLine;
    int _gap;
    int _hintWidth;
    int _tileHeight;
};
