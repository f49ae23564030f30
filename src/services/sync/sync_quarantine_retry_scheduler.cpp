/*
 * Turns the driver's next due time into one pending shot and, when it fires, lets the driver apply
 * what is due before arming the next. Control circles between reschedule(), which asks the driver
 * for a time and starts the timer, and runNow(), which the shot calls; a change reported by the
 * driver enters the circle at reschedule(). The Qt timer keeps its state in a shared block behind
 * a mutex, so that shots and queued calls can tell whether their owner is still there.
 */
#include "services/sync/sync_quarantine_retry_scheduler.h"

#include "runtime/clock.h"
#include "services/sync/sync_quarantine_retry_driver.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <limits>
#include <mutex>

namespace {

class QtSingleShot final : public SyncQuarantineRetryScheduler::Timer {
public:
    // The timer lives on the application's thread, whichever thread makes the scheduler (the
    // database service may open on a worker); start() and stop() are posted to it from others.
    QtSingleShot() : _state(std::make_shared<State>())
    {
        _state->timer = new QTimer;
        _state->timer->setSingleShot(true);
        // moveToThread() has to be called on the thread the object lives on, which is this one
        // until the move. Without an application the timer stays here.
        if (QCoreApplication* app = QCoreApplication::instance(); app && app->thread() != QThread::currentThread())
            _state->timer->moveToThread(app->thread());
    }
    ~QtSingleShot() override
    {
        QTimer* timer = _state->timer;
        // Recursive for the case where the shot itself destroys this object: its thread already
        // holds the gate.
        std::lock_guard lock(_state->gate);
        _state->alive = false;
        if (timer->thread() == QThread::currentThread()) {
            timer->stop();
            QObject::disconnect(_state->connection);
        }
        // Not deleted here: a shot may be the caller. Calls still queued for it see it stopped.
        if (QCoreApplication::instance())
            timer->deleteLater();
        else
            delete timer;
    }
    void start(std::chrono::milliseconds delay, std::function<void()> fire) override
    {
        post([delay, fire = std::move(fire)](const std::shared_ptr<State>& state) {
            state->timer->stop();
            // Without this, each start() would add a connection and one shot would run the earlier
            // callbacks too.
            QObject::disconnect(state->connection);
            std::weak_ptr<State> weak = state;
            state->connection = QObject::connect(state->timer, &QTimer::timeout, state->timer, [weak, fire] {
                const auto held = weak.lock();
                if (!held)
                    return;
                std::lock_guard lock(held->gate);
                if (held->alive)
                    fire();
            });
            state->timer->start(delay);
        });
    }
    void stop() override
    {
        post([](const std::shared_ptr<State>& state) {
            state->timer->stop();
            QObject::disconnect(state->connection);
        });
    }

private:
    struct State {
        // Held while a shot runs, so that the scheduler is not destroyed under it by another thread.
        std::recursive_mutex gate;
        bool alive = true;
        QTimer* timer = nullptr;
        QMetaObject::Connection connection;
    };

    template <class F>
    void post(F&& body)
    {
        // On the timer's own thread the body has taken effect when post() returns; from another
        // thread it runs later, and is dropped if the object has gone by then.
        if (_state->timer->thread() == QThread::currentThread()) {
            body(_state);
            return;
        }
        std::weak_ptr<State> weak = _state;
        QMetaObject::invokeMethod(
            _state->timer,
            [weak, body = std::forward<F>(body)] {
                if (const auto held = weak.lock()) {
                    std::lock_guard lock(held->gate);
                    if (held->alive)
                        body(held);
                }
            },
            Qt::QueuedConnection);
    }

    std::shared_ptr<State> _state;
};

}  // namespace

SyncQuarantineRetryScheduler::SyncQuarantineRetryScheduler(SyncQuarantineRetryDriver& driver,
                                                           std::shared_ptr<const Clock> clock,
                                                           std::unique_ptr<Timer> timer)
    : _driver(driver), _clock(std::move(clock)), _timer(std::move(timer))
{
    // The no-op deleter keeps the shared_ptr from deleting a clock it does not own.
    if (!_clock)
        _clock = std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
    // A change reported during a run is skipped, because a successful run ends by asking for the
    // next due time anyway.
    _driver.setHeldChanged([this] {
        if (!_running)
            reschedule();
    });
}

SyncQuarantineRetryScheduler::~SyncQuarantineRetryScheduler()
{
    // Both the driver's callback and the pending shot capture this. The callback goes first, so
    // that it cannot re-arm the timer after the stop; the driver must therefore outlive the
    // scheduler.
    _driver.setHeldChanged({});
    _timer->stop();
}

std::unique_ptr<SyncQuarantineRetryScheduler::Timer> SyncQuarantineRetryScheduler::qtTimer()
{
    return std::make_unique<QtSingleShot>();
}

std::unique_ptr<SyncQuarantineRetryScheduler> SyncQuarantineRetryScheduler::withQtTimer(
    SyncQuarantineRetryDriver& driver, std::shared_ptr<const Clock> clock)
{
    auto scheduler =
        std::make_unique<SyncQuarantineRetryScheduler>(driver, std::move(clock), std::make_unique<QtSingleShot>());
    // The constructor arms nothing, so events already held are picked up here.
    scheduler->reschedule();
    return scheduler;
}

void SyncQuarantineRetryScheduler::reschedule()
{
    std::optional<Instant> due;
    try {
        due = _driver.nextDueAt();
    } catch (const std::exception&) {
        _timer->start(kFailureDelay, [this] { runNow(); });
        return;
    }
    if (!due) {
        _timer->stop();
        return;
    }
    // Rounded up to whole milliseconds, so that the shot does not come before the event is due:
    // 1500 microseconds give 2 ms, where 1 ms would find nothing to do. An overdue event gives a
    // negative value, clamped to 0.
    const std::int64_t micros = due->micros() - _clock->now().micros();
    // QTimer takes an int of milliseconds; the longest wait of the schedule is twelve hours.
    const std::int64_t millis =
        std::clamp<std::int64_t>((micros + 999) / 1000, 0, std::numeric_limits<int>::max() / 2);
    _timer->start(std::chrono::milliseconds(millis), [this] { runNow(); });
}

void SyncQuarantineRetryScheduler::runNow()
{
    _running = true;
    bool failed = false;
    try {
        _driver.runDue(kBatch);
    } catch (const std::exception&) {
        failed = true;
    }
    _running = false;
    // Not through reschedule(): events the failed run left overdue would give a delay of 0, and
    // the failure would repeat without pause.
    if (failed)
        _timer->start(kFailureDelay, [this] { runNow(); });
    else
        reschedule();
}

std::unique_ptr<SyncQuarantineRetryScheduler::Timer> SyncQuarantineRetryScheduler::qtSingleShot()
{
    return std::make_unique<QtSingleShot>();
}
