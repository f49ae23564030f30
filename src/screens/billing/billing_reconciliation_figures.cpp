/*
 * Lays out the day's figures either as equal columns or as fixed-width cells that scroll sideways.
 * The constructor builds the cells once; after that arrange() only changes their widths, the
 * stretches and the focus policy. Each resize picks the form from the width and then lets
 * fitHeight() match the scroll area's height to the row, with room for the scroll bar when one is
 * needed.
 */
#include "screens/billing/billing_reconciliation_figures.h"

#include "screens/billing/billing_screen_parts.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The card's padding on either side: the row's own width plus this is the card's.
constexpr int kCardPadding = 32;
// The gap between cells, used by the layout and again in fitHeight()'s width sum; both must agree.
constexpr int kSpacing = 12;

}  // namespace

BillingReconciliationFigures::BillingReconciliationFigures(const QList<Figure>& figures, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("billing-figures"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("billing-figures-scroll"));
    _scroll->setFrameShape(QFrame::NoFrame);
    // Lets the row grow to the full width, which the equal columns share. The vertical bar can
    // stay off because fitHeight() gives the row its whole height.
    _scroll->setWidgetResizable(true);
    _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    _scroll->viewport()->setAutoFillBackground(false);
    _scroll->setAccessibleName(QStringLiteral("Daily reconciliation figures"));
    _row = new QWidget;
    _rowLayout = new QHBoxLayout(_row);
    _rowLayout->setContentsMargins(0, 0, 0, 0);
    _rowLayout->setSpacing(kSpacing);
    for (const Figure& f : figures) {
        auto* cell = new QWidget(_row);
        auto* column = new QVBoxLayout(cell);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        auto* label = BillingScreenParts::label(f.label, BillingScreenParts::Text::muted);
        label->setWrap(false);
        auto* value = BillingScreenParts::label(f.amount, f.emphasis ? BillingScreenParts::Text::amount : BillingScreenParts::Text::figure);
        value->setWrap(false);
        value->setObjectName(QStringLiteral("billing-figure-") + f.key);
        column->addWidget(label);
        column->addWidget(value);
        column->addStretch(1);
        _cells.append(cell);
        _rowLayout->addWidget(cell, 1);
    }
    _scroll->setWidget(_row);
    // The scroll area fills its widget with the window colour; the card's ground shows here.
    _row->setAutoFillBackground(false);
    outer->addWidget(_scroll);
    // Forced, because _columns already starts as true and arrange() would otherwise return without
    // setting anything up.
    arrange(true, true);
}

void BillingReconciliationFigures::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // width() excludes the card's padding: 528 + 32 = 560 gives columns, 527 gives the scrolling
    // row.
    arrange(width() + kCardPadding >= cardBreakpoint, false);
    // Needed even when the form stays the same, since arrange() then returns early while the new
    // width may add or remove the scroll bar.
    fitHeight();
}

void BillingReconciliationFigures::arrange(bool columns, bool force)
{
    if (!force && columns == _columns)
        return;
    _columns = columns;
    for (int i = 0; i < _cells.size(); ++i) {
        QWidget* cell = _cells[i];
        if (columns) {
            // Undoes setFixedWidth(), which sets both the minimum and the maximum.
            cell->setMinimumWidth(0);
            cell->setMaximumWidth(QWIDGETSIZE_MAX);
        } else {
            cell->setFixedWidth(narrowFigureWidth);
        }
        _rowLayout->setStretch(i, columns ? 1 : 0);
    }
    // The scrolling row ends in a stretch that keeps its cells at the left. With four cells the
    // layout then counts five items, and going back to columns takes out the one at index 4;
    // takeAt() hands over ownership, hence the delete.
    if (!columns)
        _rowLayout->addStretch(1);
    else if (_rowLayout->count() > _cells.size())
        delete _rowLayout->takeAt(_rowLayout->count() - 1);
    // Only a row wider than its room is a Tab stop (arrow keys then scroll it).
    _scroll->setFocusPolicy(columns ? Qt::NoFocus : Qt::StrongFocus);
    fitHeight();
}

void BillingReconciliationFigures::fitHeight()
{
    // Room for the scroll bar only while the row is wider than the figures' room.
    const int needed = _cells.size() * narrowFigureWidth + std::max<int>(0, _cells.size() - 1) * kSpacing;
    // Four figures need 4 * 120 + 3 * 12 = 516, so at widths from 516 to 527 the row is narrow yet
    // gets no room for a bar. Until the widget has been given a size, width() is only a default
    // and is not used.
    const bool scrolls = !_columns && testAttribute(Qt::WA_Resized) && needed > width();
    const int height = _row->sizeHint().height() + (scrolls ? _scroll->horizontalScrollBar()->sizeHint().height() : 0);
    // Setting the height can bring another resize and so another call; the comparison stops that
    // loop.
    if (_scroll->height() != height || _scroll->minimumHeight() != height) {
        _scroll->setFixedHeight(height);
        updateGeometry();
    }
}
