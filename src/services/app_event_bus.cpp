/*
 * Delivers each change notice by posting a call to the event loop of the thread that a listener's
 * context object lives on. The listener list sits behind a mutex in a block the bus owns and
 * listeners point back to weakly, so a subscription may outlive the bus. Publishing walks that
 * list and queues one call per match; cancelling clears a flag which the queued call reads again
 * before it runs the callback. Exceptions from callbacks go to one error handler shared by all
 * buses in the process.
 */
#include "services/app_event_bus.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"

#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <vector>

// Held by the subscription, the bus's list and each queued call, so the callback still exists when
// a waiting call finds it cancelled. The list owns the listener, so a strong pointer back to the
// bus would form a cycle.
struct AppEventSubscription::Listener {
    std::weak_ptr<AppEventBus::Shared> bus;
    std::optional<QStringList> types;  // none: every event
    AppEventBus::EventCallback callback;
    QPointer<QObject> context;
    std::atomic<bool> active{true};
};

struct AppEventBus::Shared {
    QMutex mutex;
    std::vector<std::shared_ptr<AppEventSubscription::Listener>> listeners;

    void remove(const AppEventSubscription::Listener* listener)
    {
        QMutexLocker lock(&mutex);
        std::erase_if(listeners, [listener](const auto& l) { return l.get() == listener; });
    }
};

namespace {
QMutex g_handlerMutex;
AppEventBus::ErrorHandler& errorHandler()
{
    static AppEventBus::ErrorHandler handler;
    return handler;
}

void reportListenerFailure(std::exception_ptr error)
{
    AppEventBus::ErrorHandler handler;
    {
        QMutexLocker lock(&g_handlerMutex);
        // Copied under the lock but called after its release, so a handler may itself call
        // setUncaughtErrorHandler without deadlock.
        handler = errorHandler();
    }
    if (handler) {
        handler(error);
        return;
    }
    const QString type = HalvyraError::typeNameOf(error);
    HV_DEBUG("[EventBus] ", QStringLiteral("listener failed (") + type + u')');
}

// The object that stands for a thread which subscribes without a context: queued
// calls to it run on that thread's event loop.
QObject* threadAnchor()
{
    // Belongs to the thread that first asks for it and dies with that thread; the listener's
    // context then turns null and publish skips it.
    thread_local std::unique_ptr<QObject> anchor;
    if (!anchor)
        anchor = std::make_unique<QObject>();
    return anchor.get();
}
}  // namespace

void AppEventSubscription::cancel()
{
    if (!_listener)
        return;
    // The flag goes first, so calls already queued drop their event. The listener is released only
    // after its removal, which keeps the callback's captures from being destroyed under the bus
    // mutex.
    _listener->active.store(false);
    if (auto bus = _listener->bus.lock())
        bus->remove(_listener.get());
    _listener.reset();
}

bool AppEventSubscription::isActive() const { return _listener && _listener->active.load(); }

AppEventBus::AppEventBus() : _shared(std::make_shared<Shared>()) {}
AppEventBus::~AppEventBus() = default;

void AppEventBus::setUncaughtErrorHandler(ErrorHandler handler)
{
    QMutexLocker lock(&g_handlerMutex);
    errorHandler() = std::move(handler);
}

void AppEventBus::emit(const QString& type) { publish(type, std::nullopt); }

void AppEventBus::emit(const QString& type, const JsonObject& payload) { publish(type, payload); }

void AppEventBus::publish(const QString& type, const std::optional<JsonObject>& payload)
{
    const auto event = std::make_shared<const AppEvent>(AppEvent{type, payload.value_or(JsonObject())});
    {
        // Posting under the lock gives every listener the same order of events, also
        // when several threads emit at once.
        QMutexLocker lock(&_shared->mutex);
        for (const auto& listener : _shared->listeners) {
            if (!listener->active.load() || !listener->context)
                continue;
            // No list lets every type through, while an empty list matches nothing.
            if (listener->types && !listener->types->contains(type))
                continue;
            // Queued even on the emitting thread: a direct call would run the callback under the
            // mutex, and a listener that subscribes or emits would deadlock.
            QMetaObject::invokeMethod(
                listener->context.data(),
                [listener, event] {
                    if (!listener->active.load())
                        return;
                    try {
                        listener->callback(*event);
                    } catch (...) {
                        reportListenerFailure(std::current_exception());
                    }
                },
                Qt::QueuedConnection);
        }
    }
    // Only the payload's keys are logged, not its values.
    QString line = type + u' ';
    if (payload)
        line += u'(' + payload->keys().join(QStringLiteral(", ")) + u')';
    HV_DEBUG("[EventBus] ", line);
}

AppEventSubscription AppEventBus::subscribe(std::optional<QStringList> types, EventCallback callback,
                                            QObject* context)
{
    auto listener = std::make_shared<AppEventSubscription::Listener>();
    listener->bus = _shared;
    listener->types = std::move(types);
    listener->callback = std::move(callback);
    listener->context = context ? context : threadAnchor();
    {
        QMutexLocker lock(&_shared->mutex);
        // The listener is complete before it joins the list, since another thread may publish to
        // it at once.
        _shared->listeners.push_back(listener);
    }
    return AppEventSubscription(listener);
}

AppEventSubscription AppEventBus::on(const QString& type, PayloadCallback callback, QObject* context)
{
    return subscribe(QStringList{type}, [callback = std::move(callback)](const AppEvent& e) { callback(e.payload); },
                     context);
}

AppEventSubscription AppEventBus::onAny(const QStringList& types, EventCallback callback, QObject* context)
{
    return subscribe(types, std::move(callback), context);
}

AppEventSubscription AppEventBus::stream(EventCallback callback, QObject* context)
{
    return subscribe(std::nullopt, std::move(callback), context);
}
