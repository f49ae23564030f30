#pragma once

#include <QLayout>
#include <QList>

// Lays its items out in rows that wrap when the width runs out, `spacing` apart in a row
// and `runSpacing` between rows, each row aligned to the start, the end or the centre.
class ClinicalWrapLayout : public QLayout {
public:
    enum class Alignment { start, end, center };

    explicit ClinicalWrapLayout(QWidget* parent = nullptr, int spacing = 12, int runSpacing = 12,
                                Alignment alignment = Alignment::start);
    ~ClinicalWrapLayout() override;

    // A widget holding `widgets` in a wrap `spacing` by `runSpacing` (8 by 8 for rows of actions).
    static QWidget* hostOf(const QList<QWidget*>& widgets, int spacing = 8, int runSpacing = 8);

    void setRowAlignment(Alignment alignment);
    void setSpacings(int spacing, int runSpacing);

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(_items.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> _items;
    int _spacing;
    int _runSpacing;
    Alignment _alignment;
};
