#pragma once

#include <QList>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

class ClinicalModalBarrier;

// The application's route stack: full pages one above another (only the top one shows) and
// modal surfaces (dialogs, action sheets) over them behind a scrim barrier. Back requests
// go through `maybePop`, which the route may refuse; an action that answers a dialog calls
// `pop` with its result.
class ClinicalNavigator : public QWidget {
    Q_OBJECT
public:
    using PopCallback = std::function<void(std::optional<QVariant>)>;
    enum class ModalKind { dialog, sheet };

    explicit ClinicalNavigator(QWidget* parent = nullptr);
    ~ClinicalNavigator() override;

    void push(QWidget* page, PopCallback onPopped = nullptr);
    // Shows `surface` modally; a barrier tap asks to pop when `barrierDismissible`.
    void pushModal(QWidget* surface, ModalKind kind, bool barrierDismissible, PopCallback onPopped = nullptr);

    int routeCount() const { return static_cast<int>(_routes.size()); }
    QWidget* topRoute() const;
    // A route can be popped when there is a route below it.
    bool canPop(const QWidget* routeWidget) const;
    // Pops the top route if it allows (its pop guard) and can be popped; true when it did.
    bool maybePop();
    // Pops the top route with `result`, whatever its guard says (a dialog's own actions).
    void pop(std::optional<QVariant> result = std::nullopt);
    // Pops the route that contains `widget` when it is the top route.
    void popRouteOf(const QWidget* widget, std::optional<QVariant> result);
    // A barrier tap on the top modal route.
    void barrierTapped();

    static ClinicalNavigator* of(const QWidget* context);
    // The route surface (page or modal surface) that contains `context`, or null.
    static QWidget* routeOf(const QWidget* context);

Q_SIGNALS:
    void routesChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Route {
        QPointer<QWidget> widget;
        QPointer<ClinicalModalBarrier> barrier;
        PopCallback onPopped;
        bool modal = false;
        bool barrierDismissible = true;
        QPointer<QWidget> focusBefore;
    };
    void layoutRoutes();
    void finishPop(std::optional<QVariant> result);
    void keepFocusInTopRoute();

    QList<Route> _routes;
};
