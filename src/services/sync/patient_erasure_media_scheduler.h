#pragma once

#include "runtime/instant.h"
#include "services/sync/sync_quarantine_retry_scheduler.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class Database;

// Keeps the patient erasure media queue drained without anyone asking: exactly one timer, set to
// the earliest next attempt of a pending row (1 s for a row already due, at most 43,200 s, 60 s
// while no sync lifecycle is bound); when it fires it runs one drain and sets the timer again.
// Reschedules run one after another; dispose waits for a running wake and leaves no timer.
class PatientErasureMediaScheduler : public std::enable_shared_from_this<PatientErasureMediaScheduler> {
public:
    using Timer = SyncQuarantineRetryScheduler::Timer;
    struct Callbacks {
        std::function<Instant()> clock;
        // One drain; its failure is ignored.
        std::function<void()> drain;
        std::function<bool()> ready;
        // How a wake runs once the timer fires (inline when empty; the program hands it to a worker).
        std::function<void(std::function<void()>)> runWake;
    };

    static constexpr std::chrono::seconds kMaximumDelay{43'200};
    static constexpr std::chrono::seconds kNotReadyDelay{60};

    PatientErasureMediaScheduler(std::shared_ptr<Database> db, Callbacks callbacks, std::unique_ptr<Timer> timer);

    const std::shared_ptr<Database>& database() const { return _db; }

    // Recomputes the one timer.
    void reschedule();
    // No timer is left and none can be set once it returns; waits for a running wake.
    void dispose();
    bool isDisposed() const;

    // The delay of the timer set last (none when no timer is set).
    std::optional<std::chrono::microseconds> currentDelay() const;

    // A delay of zero or less becomes 1 s, one above 43,200 s becomes 43,200 s.
    static std::chrono::microseconds boundedDelay(std::chrono::microseconds delay);
    // The next pending row's attempt time; an unreadable one is now + 43,200 s.
    std::optional<Instant> nextPendingAttemptAt(Instant now);

private:
    void scheduleWake(std::chrono::microseconds delay);
    void runScheduledWake();

    std::shared_ptr<Database> _db;
    Callbacks _c;
    std::unique_ptr<Timer> _timer;
    std::mutex _chain;  // serialises reschedules
    mutable std::mutex _state;
    std::condition_variable _wakeEnded;
    bool _disposed = false;
    bool _wakeRunning = false;
    std::optional<std::chrono::microseconds> _delay;
};
