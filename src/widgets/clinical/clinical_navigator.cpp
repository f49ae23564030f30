/*
 * Keeps a stack of pages and modals, where the last entry is on top and the first can't be popped.
 * Pushing a page hides the pages below it, while a modal is wrapped in a barrier and leaves them
 * showing. The closing paths meet in finishPop(), which removes the entry, reveals the page below,
 * restores focus and then reports the result.
 */
#include "widgets/clinical/clinical_navigator.h"

#include "widgets/clinical/clinical_modal_barrier.h"
#include "widgets/clinical/clinical_pop_guard.h"

#include <QApplication>
#include <QResizeEvent>

ClinicalNavigator::ClinicalNavigator(QWidget* parent) : QWidget(parent) {}

// Routes still on the stack are deleted as child widgets; their onPopped callbacks aren't run
// here.
ClinicalNavigator::~ClinicalNavigator() = default;

void ClinicalNavigator::push(QWidget* page, PopCallback onPopped)
{
    Route route;
    route.widget = page;
    route.onPopped = std::move(onPopped);
    // Read before the pages are hidden, because hiding the focused widget's page makes Qt move the
    // focus.
    route.focusBefore = QApplication::focusWidget();
    page->setParent(this);
    for (const Route& r : _routes) {
        if (!r.modal && r.widget)
            r.widget->hide();
    }
    _routes.append(route);
    layoutRoutes();
    page->show();
    page->raise();
    keepFocusInTopRoute();
    Q_EMIT routesChanged();
}

void ClinicalNavigator::pushModal(QWidget* surface, ModalKind kind, bool barrierDismissible, PopCallback onPopped)
{
    Route route;
    route.widget = surface;
    route.modal = true;
    route.barrierDismissible = barrierDismissible;
    route.onPopped = std::move(onPopped);
    route.focusBefore = QApplication::focusWidget();
    // The barrier becomes the surface's parent, so from here on the pair is shown, laid out and
    // deleted through the barrier.
    auto* barrier = new ClinicalModalBarrier(surface, kind, this);
    route.barrier = barrier;
    _routes.append(route);
    layoutRoutes();
    barrier->show();
    barrier->raise();
    surface->show();
    barrier->place();
    // The modal surface takes keyboard focus when it opens.
    surface->setFocus(Qt::OtherFocusReason);
    Q_EMIT routesChanged();
}

QWidget* ClinicalNavigator::topRoute() const
{
    return _routes.isEmpty() ? nullptr : _routes.last().widget.data();
}

bool ClinicalNavigator::canPop(const QWidget* routeWidget) const
{
    // Tells whether the route has another beneath it, not whether it is on top. A widget that
    // isn't a route gives false.
    for (qsizetype i = 0; i < _routes.size(); ++i) {
        if (_routes[i].widget == routeWidget)
            return i > 0;
    }
    return false;
}

bool ClinicalNavigator::maybePop()
{
    if (_routes.size() < 2)
        return false;
    const Route& top = _routes.last();
    // A guard on the top route can veto this request. pop() doesn't ask it, so code that has
    // already decided to close uses that one.
    if (auto* guard = dynamic_cast<ClinicalPopGuard*>(top.widget.data())) {
        if (!guard->allowsPop())
            return false;
    }
    finishPop(std::nullopt);
    return true;
}

void ClinicalNavigator::pop(std::optional<QVariant> result)
{
    if (_routes.size() < 2)
        return;
    finishPop(std::move(result));
}

void ClinicalNavigator::popRouteOf(const QWidget* widget, std::optional<QVariant> result)
{
    const QWidget* route = routeOf(widget);
    // Ignored unless the widget's route is on top, so a late call from a covered page can't close
    // whatever was opened over it.
    if (route && route == topRoute())
        pop(std::move(result));
}

void ClinicalNavigator::barrierTapped()
{
    if (_routes.isEmpty() || !_routes.last().modal || !_routes.last().barrierDismissible)
        return;
    maybePop();
}

void ClinicalNavigator::finishPop(std::optional<QVariant> result)
{
    // Taken off the stack first, so that topRoute() and the steps below already see the new top.
    Route route = _routes.takeLast();
    // Deleting the barrier deletes the surface as its child. Deletion is deferred because the pop
    // may come from an event handler of these same widgets.
    if (route.barrier) {
        route.barrier->hide();
        route.barrier->deleteLater();
    } else if (route.widget) {
        route.widget->hide();
        route.widget->deleteLater();
    }
    // Shows only the nearest page: after popping C from pages A, B, C, B appears and A stays
    // hidden. Modals passed on the way were never hidden.
    for (qsizetype i = _routes.size() - 1; i >= 0; --i) {
        if (!_routes[i].modal) {
            if (_routes[i].widget)
                _routes[i].widget->show();
            break;
        }
    }
    if (route.focusBefore)
        route.focusBefore->setFocus(Qt::OtherFocusReason);
    keepFocusInTopRoute();
    Q_EMIT routesChanged();
    // Runs last, with stack and focus settled, so the callback may itself push or pop.
    if (route.onPopped)
        route.onPopped(std::move(result));
}

// Escape and the other route keys only reach the page that holds the keyboard focus. When
// the focus was lost (the widget that held it was rebuilt or deleted) or sits on a page that
// is now hidden, the top page takes it; focus somewhere else in the window stays where it is.
void ClinicalNavigator::keepFocusInTopRoute()
{
    QWidget* top = topRoute();
    if (!top || !top->isVisible())
        return;
    QWidget* focus = QApplication::focusWidget();
    if (focus && (focus == top || top->isAncestorOf(focus)))
        return;
    if (focus && focus->isVisible() && !isAncestorOf(focus))
        return;
    top->setFocus(Qt::OtherFocusReason);
}

ClinicalNavigator* ClinicalNavigator::of(const QWidget* context)
{
    for (const QWidget* w = context; w; w = w->parentWidget()) {
        if (auto* nav = qobject_cast<ClinicalNavigator*>(const_cast<QWidget*>(w)))
            return nav;
    }
    return nullptr;
}

QWidget* ClinicalNavigator::routeOf(const QWidget* context)
{
    ClinicalNavigator* nav = of(context);
    if (!nav)
        return nullptr;
    // Climbs from the widget to the first ancestor on the nearest navigator's stack. Passing the
    // navigator itself gives null.
    for (const QWidget* w = context; w && w != nav; w = w->parentWidget()) {
        for (const Route& r : nav->_routes) {
            if (r.widget == w)
                return const_cast<QWidget*>(w);
        }
    }
    return nullptr;
}

void ClinicalNavigator::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutRoutes();
}

void ClinicalNavigator::layoutRoutes()
{
    // Hidden pages are resized too, so they have the right size when revealed. place() follows
    // setGeometry() because it reads the barrier's rect.
    for (const Route& r : _routes) {
        if (r.barrier) {
            r.barrier->setGeometry(rect());
            r.barrier->place();
        } else if (r.widget) {
            r.widget->setGeometry(rect());
        }
    }
}
