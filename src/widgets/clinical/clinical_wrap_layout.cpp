/*
 * Flows layout items into rows and starts a new row when the next item no longer fits. A single
 * pass, arrange, serves both heightForWidth, which only measures, and setGeometry, which also
 * places the items, so the height reserved matches the rows laid out. The layout owns its items
 * until takeAt hands one back. Items that report isEmpty(), such as hidden widgets, take neither
 * room nor spacing.
 */
#include "widgets/clinical/clinical_wrap_layout.h"

#include <QWidget>

#include <algorithm>

ClinicalWrapLayout::ClinicalWrapLayout(QWidget* parent, int spacing, int runSpacing, Alignment alignment)
    : QLayout(parent), _spacing(spacing), _runSpacing(runSpacing), _alignment(alignment)
{
    setContentsMargins(0, 0, 0, 0);
}

ClinicalWrapLayout::~ClinicalWrapLayout()
{
    // Deleting a widget's item leaves the widget alive; that belongs to its parent widget. takeAt
    // answers null once the list is empty, which ends the loop.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void ClinicalWrapLayout::setRowAlignment(Alignment alignment)
{
    _alignment = alignment;
    // Requests a new layout pass; without it the items would keep their places until something
    // else caused one.
    invalidate();
}

void ClinicalWrapLayout::setSpacings(int spacing, int runSpacing)
{
    _spacing = spacing;
    _runSpacing = runSpacing;
    invalidate();
}

void ClinicalWrapLayout::addItem(QLayoutItem* item)
{
    _items.append(item);
}

// Qt walks a layout by raising the index until null comes back, so an index past the end is an
// ordinary call.
QLayoutItem* ClinicalWrapLayout::itemAt(int index) const
{
    return index >= 0 && index < _items.size() ? _items[index] : nullptr;
}

QLayoutItem* ClinicalWrapLayout::takeAt(int index)
{
    if (index < 0 || index >= _items.size())
        return nullptr;
    return _items.takeAt(index);
}

int ClinicalWrapLayout::heightForWidth(int width) const
{
    return arrange(QRect(0, 0, width, 0), false);
}

// The largest minimum in each direction, not a sum, since each item can stand in a row of its own:
// 40 × 20 and 60 × 10 give 60 × 20.
QSize ClinicalWrapLayout::minimumSize() const
{
    QSize size;
    for (QLayoutItem* item : _items) {
        if (!item->isEmpty())
            size = size.expandedTo(item->minimumSize());
    }
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

// Prefers everything in one row: widths 50, 70 and 30 with a spacing of 12 ask for 174.
QSize ClinicalWrapLayout::sizeHint() const
{
    int width = 0;
    int height = 0;
    bool first = true;
    for (QLayoutItem* item : _items) {
        if (item->isEmpty())
            continue;
        const QSize s = item->sizeHint();
        width += (first ? 0 : _spacing) + s.width();
        height = std::max(height, s.height());
        first = false;
    }
    const QMargins m = contentsMargins();
    return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

void ClinicalWrapLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int ClinicalWrapLayout::arrange(const QRect& rect, bool apply) const
{
    const QMargins m = contentsMargins();
    const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
    const int maxWidth = std::max(1, area.width());
    struct Placed {
        QLayoutItem* item;
        QSize size;
    };
    QList<QList<Placed>> rows;
    QList<Placed> row;
    int rowWidth = 0;
    for (QLayoutItem* item : _items) {
        if (item->isEmpty())
            continue;
        QSize s = item->sizeHint();
        // An item wider than the area is narrowed to it, and its height is then asked for at that
        // width, so a wrapping text grows taller.
        s.setWidth(std::min(s.width(), maxWidth));
        if (item->hasHeightForWidth())
            s.setHeight(item->heightForWidth(s.width()));
        const int needed = row.isEmpty() ? s.width() : rowWidth + _spacing + s.width();
        // The first item of a row is taken whatever its width, so no empty row is stored. With 200
        // available, a spacing of 12 and widths 90, 80 and 50, the sums are 90, 182 and 244, and
        // the third item starts a new row.
        if (!row.isEmpty() && needed > maxWidth) {
            rows.append(row);
            row.clear();
            rowWidth = 0;
        }
        rowWidth = row.isEmpty() ? s.width() : rowWidth + _spacing + s.width();
        row.append(Placed{item, s});
    }
    if (!row.isEmpty())
        rows.append(row);

    int y = area.y();
    for (qsizetype r = 0; r < rows.size(); ++r) {
        const QList<Placed>& items = rows[r];
        int width = 0;
        int height = 0;
        for (qsizetype i = 0; i < items.size(); ++i) {
            width += (i ? _spacing : 0) + items[i].size.width();
            height = std::max(height, items[i].size.height());
        }
        int x = area.x();
        const bool rtl = parentWidget() && parentWidget()->layoutDirection() == Qt::RightToLeft;
        Alignment alignment = _alignment;
        // Start and end follow the reading direction, so a right-to-left parent swaps them.
        if (rtl && alignment != Alignment::center)
            alignment = alignment == Alignment::start ? Alignment::end : Alignment::start;
        if (alignment == Alignment::end)
            x = area.x() + maxWidth - width;
        else if (alignment == Alignment::center)
            x = area.x() + (maxWidth - width) / 2;
        if (apply) {
            for (const Placed& p : items) {
                // Shorter items are centred on the row's height: 20 in a row of 32 sits 6 down.
                p.item->setGeometry(QRect(QPoint(x, y + (height - p.size.height()) / 2), p.size));
                x += p.size.width() + _spacing;
            }
        }
        y += height;
        if (r + 1 < rows.size())
            y += _runSpacing;
    }
    // y started below the top margin, so both margins are added here. Rows of 30 and 20 with 12
    // between them and no margins give 62.
    return y - area.y() + m.top() + m.bottom();
}

// The host has no parent, so the caller takes ownership; the widgets become its children and are
// destroyed with it.
QWidget* ClinicalWrapLayout::hostOf(const QList<QWidget*>& widgets, int spacing, int runSpacing)
{
    auto* host = new QWidget();
    auto* wrap = new ClinicalWrapLayout(host, spacing, runSpacing);
    for (QWidget* w : widgets)
        wrap->addWidget(w);
    return host;
}
