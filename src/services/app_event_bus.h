#pragma once

#include "runtime/json_value.h"
#include "services/app_event.h"
#include "services/app_event_subscription.h"

#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QObject;

// Tells open screens and services that stored data changed, so that they reload.
// Writers emit after their change is stored.
//
// Delivery is asynchronous and queued: emit() returns before any listener runs,
// and each listener receives the event later on its own thread's event loop (the
// thread that subscribed, or the thread of the context object given; screens
// subscribe on the UI thread). Every listener receives events in the order they
// were emitted. An event reaches the subscriptions that exist when it is emitted;
// nothing is kept for later ones. A listener that throws is reported as an
// uncaught error; the others still receive the event and it stays subscribed.
class AppEventBus {
public:
    using PayloadCallback = std::function<void(const JsonObject& payload)>;
    using EventCallback = std::function<void(const AppEvent& event)>;
    using ErrorHandler = std::function<void(std::exception_ptr error)>;

    AppEventBus();
    ~AppEventBus();
    AppEventBus(const AppEventBus&) = delete;
    AppEventBus& operator=(const AppEventBus&) = delete;

    void emit(const QString& type);
    void emit(const QString& type, const JsonObject& payload);

    // Events of exactly this type; the callback gets the payload.
    AppEventSubscription on(const QString& type, PayloadCallback callback, QObject* context = nullptr);
    // Events whose type is in the list; the callback gets the event.
    AppEventSubscription onAny(const QStringList& types, EventCallback callback, QObject* context = nullptr);
    // Every event.
    AppEventSubscription stream(EventCallback callback, QObject* context = nullptr);

    // Where listener failures go (default: a debug line naming the failure's type).
    static void setUncaughtErrorHandler(ErrorHandler handler);

    struct Shared;

private:
    void publish(const QString& type, const std::optional<JsonObject>& payload);
    AppEventSubscription subscribe(std::optional<QStringList> types, EventCallback callback, QObject* context);

    std::shared_ptr<Shared> _shared;
};
