/*
 * Keeps one timer armed for the earliest pending row of the erasure media queue. When it fires,
 * the wake drains the queue and then calls reschedule, which reads the table again and arms the
 * next wake. `_chain` admits one reschedule at a time, while `_state` guards the delay and flags
 * shared with the timer callback and is released before callbacks or queries run. Once dispose
 * returns, no wake is running or armed.
 */
#include "services/sync/patient_erasure_media_scheduler.h"

#include "services/sync/patient_erasure_media_queue.h"
#include "storage/database.h"
#include "storage/sql_row.h"

PatientErasureMediaScheduler::PatientErasureMediaScheduler(std::shared_ptr<Database> db, Callbacks callbacks,
                                                           std::unique_ptr<Timer> timer)
    : _db(std::move(db)), _c(std::move(callbacks)), _timer(std::move(timer))
{
}

// An overdue row waits one second instead of spinning: due 5 s ago gives -5 s, hence 1 s. A wake
// cut short by the maximum just reads the table again.
std::chrono::microseconds PatientErasureMediaScheduler::boundedDelay(std::chrono::microseconds delay)
{
    if (delay <= std::chrono::microseconds(0))
        return std::chrono::seconds(1);
    if (delay > kMaximumDelay)
        return kMaximumDelay;
    return delay;
}

std::optional<Instant> PatientErasureMediaScheduler::nextPendingAttemptAt(Instant now)
{
    const QList<SqlRow> rows = _db->query(
        QStringLiteral("SELECT next_attempt_at FROM patient_erasure_media_queue WHERE status = ? ORDER BY "
                       "next_attempt_at ASC, created_at ASC, event_id ASC, path ASC LIMIT 1"),
        {QStringLiteral("pending")});
    if (rows.isEmpty())
        return std::nullopt;
    const SqlValue& v = rows.first().at(0);
    const auto parsed = v.type() == SqlValue::Type::Text ? PatientErasureMediaQueue::parseCanonical(v.text())
                                                         : std::nullopt;
    // An unreadable time still yields a wake, at the maximum delay, where null would mean nothing
    // is pending.
    return parsed ? *parsed : now.plusSeconds(kMaximumDelay.count());
}

bool PatientErasureMediaScheduler::isDisposed() const
{
    std::lock_guard lock(_state);
    return _disposed;
}

std::optional<std::chrono::microseconds> PatientErasureMediaScheduler::currentDelay() const
{
    std::lock_guard lock(_state);
    return _delay;
}

void PatientErasureMediaScheduler::reschedule()
{
    std::lock_guard chain(_chain);
    if (isDisposed())
        return;
    {
        // Stopped before any early return, so an empty queue leaves no old wake armed.
        std::lock_guard lock(_state);
        _timer->stop();
        _delay.reset();
    }
    if (!_c.ready()) {
        scheduleWake(kNotReadyDelay);
        return;
    }
    const Instant now = _c.clock();
    std::optional<Instant> next;
    try {
        next = nextPendingAttemptAt(now);
    } catch (...) {
        if (!isDisposed())
            scheduleWake(kNotReadyDelay);
        return;
    }
    if (isDisposed() || !next)
        return;
    scheduleWake(boundedDelay(std::chrono::microseconds(next->micros() - now.micros())));
}

void PatientErasureMediaScheduler::scheduleWake(std::chrono::microseconds delay)
{
    std::lock_guard lock(_state);
    if (_disposed)
        return;
    _delay = delay;
    std::weak_ptr<PatientErasureMediaScheduler> weak = weak_from_this();
    // Rounded up so the wake does not come before the row is due: 1500 µs becomes 2 ms.
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(delay);
    _timer->start(millis, [weak] {
        const auto self = weak.lock();
        if (!self)
            return;
        {
            std::lock_guard lock(self->_state);
            if (self->_disposed)
                return;
            self->_delay.reset();
            // Set under the same lock as the disposed check, so dispose either prevents this wake
            // or waits for it. `runWake` must therefore run the closure it is given.
            self->_wakeRunning = true;
        }
        const auto wake = [self] { self->runScheduledWake(); };
        if (self->_c.runWake)
            self->_c.runWake(wake);
        else
            wake();
    });
}

void PatientErasureMediaScheduler::runScheduledWake()
{
    const auto end = [this] {
        std::lock_guard lock(_state);
        _wakeRunning = false;
        _wakeEnded.notify_all();
    };
    if (isDisposed()) {
        end();
        return;
    }
    try {
        _c.drain();
    } catch (...) {
        // A refused or failed drain waits for the next wake.
    }
    try {
        reschedule();
    } catch (...) {
    }
    // Comes after reschedule, so dispose waits for that too.
    end();
}

// Must not be called from within `drain`, as it would wait for its own wake to end.
void PatientErasureMediaScheduler::dispose()
{
    {
        std::lock_guard lock(_state);
        _disposed = true;
        _timer->stop();
        _delay.reset();
    }
    { std::lock_guard chain(_chain); }
    std::unique_lock lock(_state);
    _wakeEnded.wait(lock, [this] { return !_wakeRunning; });
}
