#include "widgets/clinical/clinical_tab_order.h"

#include <QApplication>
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
    stops[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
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
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    (next ? stops.first() : stops.last())->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}
