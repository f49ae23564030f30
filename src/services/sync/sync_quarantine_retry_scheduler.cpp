#include "services/sync/sync_quarantine_retry_scheduler.h"

#include "runtime/clock.h"
#include "services/sync/sync_quarantine_retry_driver.h"

#include <QTimer>
#include <algorithm>
#include <limits>

namespace {

class QtSingleShot final : public SyncQuarantineRetryScheduler::Timer {
public:
    QtSingleShot() { _timer.setSingleShot(true); }
    void start(std::chrono::milliseconds delay, std::function<void()> fire) override
    {
        _timer.stop();
        QObject::disconnect(_connection);
        _connection = QObject::connect(&_timer, &QTimer::timeout, &_timer, std::move(fire));
        _timer.start(delay);
    }
    void stop() override
    {
        _timer.stop();
        QObject::disconnect(_connection);
    }

private:
    QTimer _timer;
    QMetaObject::Connection _connection;
};

}  // namespace

SyncQuarantineRetryScheduler::SyncQuarantineRetryScheduler(SyncQuarantineRetryDriver& driver,
                                                           std::shared_ptr<const Clock> clock,
                                                           std::unique_ptr<Timer> timer)
    : _driver(driver), _clock(std::move(clock)), _timer(std::move(timer))
{
    if (!_clock)
        _clock = std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
    _driver.setHeldChanged([this] {
        if (!_running)
            reschedule();
    });
}

SyncQuarantineRetryScheduler::~SyncQuarantineRetryScheduler()
{
    _driver.setHeldChanged({});
    _timer->stop();
}

std::unique_ptr<SyncQuarantineRetryScheduler> SyncQuarantineRetryScheduler::withQtTimer(
    SyncQuarantineRetryDriver& driver, std::shared_ptr<const Clock> clock)
{
    auto scheduler =
        std::make_unique<SyncQuarantineRetryScheduler>(driver, std::move(clock), std::make_unique<QtSingleShot>());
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
    if (failed)
        _timer->start(kFailureDelay, [this] { runNow(); });
    else
        reschedule();
}
