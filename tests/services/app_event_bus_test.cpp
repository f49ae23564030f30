/*
 * Checks how AppEventBus carries events from emit to its listeners. Emitting only queues the
 * event, so tests that listen on their own thread call deliverPending() before looking at results.
 * Subscribing returns an object that the test must keep in a local, because destroying it cancels
 * the subscription. The error handler and the log sink are set through static calls and refer to
 * locals of the test, so they are cleared before the test ends.
 */
#include "services/app_event_bus.h"

#include "runtime/debug_log.h"
#include "runtime/state_error.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>

namespace {
// Runs only what is queued for the calling thread; the test with a worker thread needs another way
// to wait.
void deliverPending() { QCoreApplication::sendPostedEvents(); }

TEST(AppEventBus, DeliversLaterToTheSubscriptionsThatExistedAtEmit)
{
    AppEventBus bus;
    QStringList first, second, late;
    auto a = bus.on(QStringLiteral("bill_added"), [&](const JsonObject& p) { first.append(p.value("id").toString()); });
    auto b = bus.on(QStringLiteral("bill_added"), [&](const JsonObject& p) { second.append(p.value("id").toString()); });
    bus.emit(QStringLiteral("bill_added"), JsonObject{{"id", "b1"}});
    // Subscribed after the emit but before delivery, which shows that the receivers are fixed when
    // the event is emitted.
    auto c = bus.on(QStringLiteral("bill_added"), [&](const JsonObject& p) { late.append(p.value("id").toString()); });
    EXPECT_TRUE(first.isEmpty()) << "emit returns before any listener runs";
    deliverPending();
    EXPECT_EQ(first, QStringList({"b1"}));
    EXPECT_EQ(second, QStringList({"b1"}));
    EXPECT_TRUE(late.isEmpty());

    // Nobody listening: the event is lost, not kept.
    AppEventBus quiet;
    quiet.emit(QStringLiteral("bill_added"));
    QStringList afterwards;
    auto d = quiet.on(QStringLiteral("bill_added"), [&](const JsonObject&) { afterwards.append("x"); });
    deliverPending();
    EXPECT_TRUE(afterwards.isEmpty());
}

TEST(AppEventBus, FiltersByTypeAndKeepsOrder)
{
    AppEventBus bus;
    int added = 0;
    QStringList anyTypes, everything, none;
    auto a = bus.on(QStringLiteral("bill_added"), [&](const JsonObject&) { ++added; });
    auto b = bus.onAny({QStringLiteral("patient_updated"), QStringLiteral("patient_deleted")},
                       [&](const AppEvent& e) { anyTypes.append(e.type + u':' + e.payload.value("patient_id").toString()); });
    // An empty list of types matches nothing; listening to everything is what stream() is for.
    auto c = bus.onAny({}, [&](const AppEvent& e) { none.append(e.type); });
    auto d = bus.stream([&](const AppEvent& e) { everything.append(e.type); });
    // No listener asks for this type by name, so it must appear in the stream's list and nowhere
    // else.
    bus.emit(QStringLiteral("bill_updated"), JsonObject{{"id", "b1"}});
    bus.emit(QStringLiteral("patient_updated"), JsonObject{{"patient_id", "P1"}});
    bus.emit(QStringLiteral("patient_deleted"), JsonObject{{"patient_id", "P2"}});
    bus.emit(QStringLiteral("local_db_binding_changed"));
    deliverPending();
    EXPECT_EQ(added, 0);
    EXPECT_EQ(anyTypes, QStringList({"patient_updated:P1", "patient_deleted:P2"}));
    EXPECT_TRUE(none.isEmpty());
    EXPECT_EQ(everything, QStringList({"bill_updated", "patient_updated", "patient_deleted", "local_db_binding_changed"}));
}

TEST(AppEventBus, AThrowingListenerHarmsNobody)
{
    AppEventBus bus;
    std::vector<QString> reported;
    // Listeners fail during delivery, long after emit has returned, so the error cannot reach the
    // emitter and comes here instead.
    AppEventBus::setUncaughtErrorHandler([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const StateError& s) {
            reported.push_back(s.code());
        }
    });
    int thrower = 0, other = 0;
    auto a = bus.on(QStringLiteral("bill_added"), [&](const JsonObject&) {
        ++thrower;
        throw StateError(QStringLiteral("listener_broke"));
    });
    auto b = bus.on(QStringLiteral("bill_added"), [&](const JsonObject&) { ++other; });
    bus.emit(QStringLiteral("bill_added"));
    // The second event shows that a listener which threw once is still called, and that its
    // neighbour still gets both.
    bus.emit(QStringLiteral("bill_added"));
    deliverPending();
    AppEventBus::setUncaughtErrorHandler(nullptr);
    EXPECT_EQ(thrower, 2) << "the failing listener stays subscribed";
    EXPECT_EQ(other, 2);
    EXPECT_EQ(reported, std::vector<QString>({"listener_broke", "listener_broke"}));
}

TEST(AppEventBus, CancelStopsEventsAlreadyOnTheirWay)
{
    AppEventBus bus;
    int seen = 0;
    auto a = bus.on(QStringLiteral("bill_added"), [&](const JsonObject&) { ++seen; });
    bus.emit(QStringLiteral("bill_added"));
    // The first event is already queued here, so cancelling has to take effect at delivery and not
    // only at the next emit.
    a.cancel();
    EXPECT_FALSE(a.isActive());
    bus.emit(QStringLiteral("bill_added"));
    deliverPending();
    EXPECT_EQ(seen, 0);
    {
        auto scoped = bus.on(QStringLiteral("bill_added"), [&](const JsonObject&) { ++seen; });
        bus.emit(QStringLiteral("bill_added"));
    }  // destroyed: cancelled
    deliverPending();
    EXPECT_EQ(seen, 0);
}

TEST(AppEventBus, DeliversOnTheSubscribersOwnThread)
{
    AppEventBus bus;
    QThread worker;
    worker.start();
    QObject context;
    context.moveToThread(&worker);
    // Atomic because the worker writes these while the test's thread reads them.
    std::atomic<Qt::HANDLE> deliveredOn{nullptr};
    std::atomic<int> count{0};
    auto sub = bus.on(
        QStringLiteral("document_added"),
        [&](const JsonObject&) {
            deliveredOn = QThread::currentThreadId();
            ++count;
        },
        &context);
    // The last argument of on() decides the thread: delivery follows the context object, which
    // lives on the worker.
    bus.emit(QStringLiteral("document_added"), JsonObject{{"id", "d1"}});
    // A call queued behind the event runs after it on the worker: once it returns, the event is in.
    QMetaObject::invokeMethod(&context, [] {}, Qt::BlockingQueuedConnection);
    EXPECT_EQ(count.load(), 1);
    EXPECT_NE(deliveredOn.load(), QThread::currentThreadId());
    sub.cancel();
    QThread* home = QThread::currentThread();
    // An object can be moved only from the thread it lives on, so the worker sends it home. This
    // must happen before quit(), as the blocking call needs the worker's event loop.
    QMetaObject::invokeMethod(&context, [&] { context.moveToThread(home); }, Qt::BlockingQueuedConnection);
    worker.quit();
    // A QThread must not be destroyed while it is still running.
    worker.wait();
}

TEST(AppEventBus, DebugLineCarriesKeysNeverValues)
{
    QStringList lines;
    DebugLog::setSink([&](const QString& l) { lines.append(l); });
    DebugLog::setEnabled(true);
    AppEventBus bus;
    bus.emit(QStringLiteral("shared_setting_updated"), JsonObject{{"key", "doctor_profile"}, {"deleted", true}});
    bus.emit(QStringLiteral("local_db_binding_changed"));
    DebugLog::setEnabled(false);
    DebugLog::setSink(nullptr);
    // Keys appear in the order they were given, without values such as "doctor_profile". An event
    // with no payload leaves just the trailing space.
    EXPECT_EQ(lines, QStringList({"[EventBus] shared_setting_updated (key, deleted)", "[EventBus] local_db_binding_changed "}));
}
}  // namespace
