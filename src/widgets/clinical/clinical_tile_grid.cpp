/*
 * Lays child tiles out in rows of equal-width columns, each row as tall as its tallest tile. The
 * column count comes from a callback given the width and the text scale, and is asked again on
 * each pass. Height queries and the resize pass share one row calculation, so the reported height
 * matches the placed tiles.
 */
#include "widgets/clinical/clinical_tile_grid.h"

#include "theme/app_theme.h"

#include <algorithm>
#include <cmath>

ClinicalTileGrid::ClinicalTileGrid(QList<QWidget*> tiles, PerLine perLine, int gap, int hintWidth, int tileHeight,
                                   QWidget* parent)
    : QWidget(parent), _tiles(std::move(tiles)), _perLine(std::move(perLine)), _gap(gap), _hintWidth(hintWidth),
      _tileHeight(tileHeight)
{
    for (auto* t : _tiles)
        t->setParent(this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// The count is a divisor in the width and row arithmetic, so it is at least 1.
int ClinicalTileGrid::perLine(int width) const { return std::max(1, _perLine(width, AppTheme::textScaleFactor(this))); }

double ClinicalTileGrid::tileWidth(int width, int per) const
{
    return std::max(0.0, (width - (per - 1) * _gap) / double(per));
}

QList<int> ClinicalTileGrid::lineHeights(int width) const
{
    const int per = perLine(width);
    // Floored as in resizeEvent, so a tile's height is asked at the width it gets.
    const int w = int(std::floor(tileWidth(width, per)));
    QList<int> lines;
    for (qsizetype i = 0; i < _tiles.size(); ++i) {
        int height = _tileHeight;
        if (height <= 0) {
            const QWidget* tile = _tiles.at(i);
            const int h = tile->hasHeightForWidth() ? tile->heightForWidth(w) : -1;
            // A negative heightForWidth falls back to the size hint.
            height = std::max(h >= 0 ? h : tile->sizeHint().height(), tile->minimumSizeHint().height());
        }
        if (i % per == 0)
            lines.append(height);
        else
            lines.last() = std::max(lines.last(), height);
    }
    return lines;
}

int ClinicalTileGrid::heightForWidth(int width) const
{
    const QList<int> lines = lineHeights(width);
    // With no tiles the clamp gives 0, not minus one gap.
    int height = std::max(0, int(lines.size()) - 1) * _gap;
    for (int line : lines)
        height += line;
    return height;
}

QSize ClinicalTileGrid::sizeHint() const { return QSize(_hintWidth, heightForWidth(_hintWidth)); }

QSize ClinicalTileGrid::minimumSizeHint() const { return QSize(120, heightForWidth(120)); }

void ClinicalTileGrid::resizeEvent(QResizeEvent*)
{
    const int per = perLine(width());
    const double w = tileWidth(width(), per);
    const QList<int> lines = lineHeights(width());
    int y = 0;
    for (qsizetype i = 0; i < _tiles.size(); ++i) {
        const int line = int(i / per), col = int(i % per);
        if (col == 0 && line > 0)
            y += lines.at(line - 1) + _gap;
        // Rounding x from the unfloored width keeps fractions from adding up: width 101, 3 columns
        // and gap 8 put 28-wide tiles at 0, 36 and 73.
        _tiles.at(i)->setGeometry(int(std::round(col * (w + _gap))), y, int(std::floor(w)), lines.at(line));
    }
}
