#include "widgets/clinical/clinical_lazy_column.h"

#include "widgets/clinical/clinical_tab_order.h"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QScopeGuard>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

bool canTakeFocus(const QWidget* w)
{
    return ClinicalTabOrder::isTabStop(w) && w->isVisible() && w->isEnabled();
}

}  // namespace

ClinicalLazyColumn::ClinicalLazyColumn(int count, Build build, int spacing, int estimatedRowHeight, QWidget* parent)
    : QWidget(parent), _count(std::max(0, count)), _build(std::move(build)), _spacing(spacing),
      _estimate(std::max(1, estimatedRowHeight))
{
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(spacing);
    buildUpTo(std::min(_count, kFirstRows));
    // Never shown nor laid out: it only marks the column's end in the focus chain.
    _end = new QWidget(this);
    _end->setObjectName(QStringLiteral("lazy-column-end"));
    _end->setFocusPolicy(Qt::NoFocus);
    _end->hide();
}

void ClinicalLazyColumn::buildAll() { buildUpTo(_count); }

void ClinicalLazyColumn::buildUpTo(int end)
{
    end = std::min(end, _count);
    if (end <= _built)
        return;
    // The stand-in goes and a new one follows the new rows.
    QPointer<QWidget> old = _standIn;
    _standIn = nullptr;
    int at = _column->count();
    if (old) {
        at = _column->indexOf(old);
        _column->removeWidget(old);
        old->removeEventFilter(this);
    }
    // Gone once the focus has moved on (a focused widget hidden passes the focus on itself).
    auto dropOld = qScopeGuard([old] {
        if (old) {
            if (old->hasFocus())
                old->clearFocus();  // the caller puts it where it belongs
            old->hide();
            old->deleteLater();
        }
    });
    for (; _built < end; ++_built) {
        QWidget* row = _build ? _build(_built) : nullptr;
        if (!row)
            row = new QWidget;
        _column->insertWidget(at++, row);
        _rowIndex.insert(row, _built);
        if (isVisible() && !(row->isHidden() && row->testAttribute(Qt::WA_WState_ExplicitShowHide)))
            row->show();
        // The height the column will give it, as near as can be told before it is laid out.
        const int natural = row->hasHeightForWidth() && width() > 0 ? row->heightForWidth(width()) : row->sizeHint().height();
        _builtHeight += std::clamp(natural, row->minimumHeight(), std::max(row->minimumHeight(), row->maximumHeight()));
    }
    if (_built >= _count)
        return;
    const int average = std::max(1, _builtHeight / std::max(1, _built));
    const int left = _count - _built;
    auto* standIn = new QWidget;
    standIn->setObjectName(QStringLiteral("lazy-column-more"));
    standIn->setFocusPolicy(Qt::TabFocus);
    standIn->setFixedHeight(std::max(1, left * average + (left - 1) * _spacing));
    standIn->installEventFilter(this);
    _column->insertWidget(at, standIn);
    if (isVisible())
        standIn->show();
    _standIn = standIn;
}

void ClinicalLazyColumn::scheduleMore()
{
    if (_morePending || _built >= _count)
        return;
    _morePending = true;
    QPointer<ClinicalLazyColumn> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        self->_morePending = false;
        self->buildUpTo(self->_built + kBatchRows);
    });
}

int ClinicalLazyColumn::rowOf(const QWidget* widget) const
{
    for (const QWidget* w = widget; w && w != this; w = w->parentWidget())
        if (const auto it = _rowIndex.constFind(w); it != _rowIndex.constEnd())
            return *it;
    return -1;
}

QList<QWidget*> ClinicalLazyColumn::rowStops() const
{
    // In chain order within a row, rows in their order.
    QList<std::pair<int, QWidget*>> found;
    for (QWidget* w : ClinicalTabOrder::stopsOf(const_cast<ClinicalLazyColumn*>(this)))
        if (const int row = rowOf(w); row >= 0 && canTakeFocus(w))
            found.append({row, w});
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QList<QWidget*> out;
    for (const auto& [key, w] : found)
        out.append(w);
    return out;
}

bool ClinicalLazyColumn::focusFirstStopFrom(int from)
{
    while (true) {
        for (QWidget* stop : rowStops())
            if (rowOf(stop) >= from) {
                stop->setFocus(Qt::TabFocusReason);
                return true;
            }
        if (_built >= _count)
            return false;
        buildUpTo(_built + kBatchRows);
    }
}

bool ClinicalLazyColumn::leave(bool next)
{
    // The first stop outside the column in the focus chain, from the column's end onward (or
    // from the column backward).
    QWidget* start = next ? _end : static_cast<QWidget*>(this);
    QWidget* w = next ? start->nextInFocusChain() : start->previousInFocusChain();
    for (int guard = 0; w && w != start && guard < 100000; ++guard) {
        if (w != this && !isAncestorOf(w) && canTakeFocus(w)) {
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
        w = next ? w->nextInFocusChain() : w->previousInFocusChain();
    }
    return false;
}

bool ClinicalLazyColumn::focusNextPrevChild(bool next)
{
    QWidget* focused = QApplication::focusWidget();
    const int row = focused ? rowOf(focused) : -1;
    if (row < 0)
        return QWidget::focusNextPrevChild(next);
    const QList<QWidget*> stops = rowStops();
    const qsizetype at = stops.indexOf(focused);
    if (at < 0)
        return QWidget::focusNextPrevChild(next);
    if (next) {
        if (at + 1 < stops.size()) {
            stops.at(at + 1)->setFocus(Qt::TabFocusReason);
            return true;
        }
        if (focusFirstStopFrom(row + 1))
            return true;
    } else if (at > 0) {
        stops.at(at - 1)->setFocus(Qt::BacktabFocusReason);
        return true;
    }
    return leave(next) || QWidget::focusNextPrevChild(next);
}

bool ClinicalLazyColumn::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _standIn) {
        if (event->type() == QEvent::Paint) {
            scheduleMore();
        } else if (event->type() == QEvent::FocusIn) {
            // Reached by the keyboard from outside the rows: Tab goes into the next rows made
            // now, Shift+Tab (from below) to the last row, every row made.
            if (static_cast<QFocusEvent*>(event)->reason() == Qt::BacktabFocusReason) {
                buildAll();
                const QList<QWidget*> stops = rowStops();
                if (!stops.isEmpty())
                    stops.last()->setFocus(Qt::BacktabFocusReason);
                else
                    leave(false);
            } else if (!focusFirstStopFrom(_built)) {
                leave(true);
            }
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
