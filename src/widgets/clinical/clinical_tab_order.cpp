#include "widgets/clinical/clinical_tab_order.h"

#include <QApplication>
#include <QScrollArea>
#include <QWidget>

bool ClinicalTabOrder::isTabStop(const QWidget* widget)
{
    return (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && !widget->focusProxy();
}

namespace {

bool canTakeFocusNow(const QWidget* w)
{
    return ClinicalTabOrder::isTabStop(w) && w->isVisible() && w->isEnabled();
}

// Gives `w` the focus and brings it into sight in every scroll view it lies in: Qt scrolls
// only the views that the Tab left, not one inside the page that the focus enters.
void focusInSight(QWidget* w, Qt::FocusReason reason)
{
    w->setFocus(reason);
    for (QWidget* p = w->parentWidget(); p && !p->isWindow(); p = p->parentWidget()) {
        auto* scroll = qobject_cast<QScrollArea*>(p);
        if (!scroll)
            continue;
        // A control already whole in the view leaves it where it is.
        const QRect in(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size());
        if (!scroll->viewport()->rect().contains(in))
            scroll->ensureWidgetVisible(w);
    }
}

} // namespace

QList<QWidget*> ClinicalTabOrder::stopsOf(QWidget* root)
{
    QList<QWidget*> out;
    if (!root)
        return out;
    QWidget* window = root->window();
    QWidget* w = window;
    int guard = 0;
    do {
        if ((w == root || root->isAncestorOf(w)) && isTabStop(w))
            out.append(w);
        w = w->nextInFocusChain();
    } while (w && w != window && ++guard < 100000);
    return out;
}

QList<QWidget*> ClinicalTabOrder::reachable(const QList<QWidget*>& order)
{
    QList<QWidget*> out;
    for (QWidget* w : order) {
        if (w && canTakeFocusNow(w) && !out.contains(w))
            out.append(w);
    }
    return out;
}

bool ClinicalTabOrder::moveWithin(const QList<QWidget*>& order, bool next)
{
    const QList<QWidget*> stops = reachable(order);
    const qsizetype at = stops.indexOf(QApplication::focusWidget());
    if (at < 0)
        return false;
    const qsizetype to = next ? at + 1 : at - 1;
    if (to < 0 || to >= stops.size())
        return false;
    focusInSight(stops[to], next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

bool ClinicalTabOrder::leave(const QList<QWidget*>& order, QWidget* window, bool next)
{
    const QList<QWidget*> stops = reachable(order);
    if (stops.isEmpty() || !stops.contains(QApplication::focusWidget()))
        return false;
    // The window's stops in chain order, and where ours end (or start) among them.
    QList<QWidget*> chain;
    for (QWidget* w : stopsOf(window)) {
        if (canTakeFocusNow(w))
            chain.append(w);
    }
    qsizetype edge = -1;
    for (qsizetype i = 0; i < chain.size(); ++i) {
        if (stops.contains(chain[i]) && (edge < 0 || next))
            edge = i;
    }
    const qsizetype n = chain.size();
    for (qsizetype step = 1; step < n; ++step) {
        QWidget* w = chain[((edge + (next ? step : -step)) % n + n) % n];
        if (!stops.contains(w)) {
            focusInSight(w, next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    focusInSight(next ? stops.first() : stops.last(), next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

namespace {

// The last Tab stop before `added` among `w` and its descendants, in the order they stand in
// their parents (not inside `added`); true once `added` is reached.
bool lastStopBefore(QWidget* w, const QWidget* added, QWidget*& last)
{
    if (w == added)
        return true;
    if (ClinicalTabOrder::isTabStop(w))
        last = w;
    for (QObject* child : w->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget && !widget->isWindow() && lastStopBefore(widget, added, last))
            return true;
    }
    return false;
}

// QWidget::setTabOrder, also for a widget that takes no focus (a container, a marker): Qt
// moves only the two it is given, and only when both take the focus by Tab.
void chainAfter(QWidget* first, QWidget* second)
{
    const Qt::FocusPolicy firstPolicy = first->focusPolicy();
    const Qt::FocusPolicy secondPolicy = second->focusPolicy();
    if (!(firstPolicy & Qt::TabFocus))
        first->setFocusPolicy(Qt::TabFocus);
    if (!(secondPolicy & Qt::TabFocus))
        second->setFocusPolicy(Qt::TabFocus);
    QWidget::setTabOrder(first, second);
    if (first->focusPolicy() != firstPolicy)
        first->setFocusPolicy(firstPolicy);
    if (second->focusPolicy() != secondPolicy)
        second->setFocusPolicy(secondPolicy);
}

} // namespace

void ClinicalTabOrder::placeInReadingOrder(QWidget* added)
{
    if (!added || added->isWindow())
        return;
    QWidget* window = added->window();
    QWidget* anchor = nullptr;
    if (!lastStopBefore(window, added, anchor) || !anchor)
        return;
    // `added` and its descendants in their chain order, moved one by one behind the anchor.
    QList<QWidget*> block{added};
    QWidget* w = window;
    int guard = 0;
    do {
        if (added->isAncestorOf(w) && !w->focusProxy())
            block.append(w);
        w = w->nextInFocusChain();
    } while (w && w != window && ++guard < 100000);
    QWidget* previous = anchor;
    for (QWidget* next : std::as_const(block)) {
        chainAfter(previous, next);
        previous = next;
    }
}
