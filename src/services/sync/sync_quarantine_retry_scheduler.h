#pragma once

#include "runtime/instant.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

class Clock;
class SyncQuarantineRetryDriver;

// Runs the quarantine retry driver on the event loop: one single-shot timer set for the next
// held event's next_attempt_at, re-armed after every run and whenever an inbound event is held or
// decided. The timer is injected (tests fire it by hand); withQtTimer() gives the program's own,
// a QTimer on the thread that makes the scheduler.
class SyncQuarantineRetryScheduler {
public:
    // A single-shot timer: start() replaces any pending shot.
    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void start(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
        virtual void stop() = 0;
    };
    // A single-shot timer on the application's thread (the one withQtTimer uses), for other
    // schedules of the same kind.
    static std::unique_ptr<Timer> qtTimer();

    // Held events tried in one run; the rest follow on the next shot, at once.
    static constexpr int kBatch = 50;
    // When a run fails as a whole (the database is busy or closed), the next shot comes after this.
    static constexpr std::chrono::milliseconds kFailureDelay{60'000};

    SyncQuarantineRetryScheduler(SyncQuarantineRetryDriver& driver, std::shared_ptr<const Clock> clock,
                                 std::unique_ptr<Timer> timer);
    ~SyncQuarantineRetryScheduler();
    SyncQuarantineRetryScheduler(const SyncQuarantineRetryScheduler&) = delete;
    SyncQuarantineRetryScheduler& operator=(const SyncQuarantineRetryScheduler&) = delete;

    // The scheduler over a QTimer; the driver's hold notifications re-arm it.
    static std::unique_ptr<SyncQuarantineRetryScheduler> withQtTimer(SyncQuarantineRetryDriver& driver,
                                                                     std::shared_ptr<const Clock> clock);
    // The program's single-shot timer (a QTimer on the application's thread), also used by the
    // erasure media scheduler.
    static std::unique_ptr<Timer> qtSingleShot();

    // Arms the timer for the next due held event, or stops it when nothing is held.
    void reschedule();
    // The timer's shot: applies what is due, then re-arms.
    void runNow();

private:
    SyncQuarantineRetryDriver& _driver;
    std::shared_ptr<const Clock> _clock;
    std::unique_ptr<Timer> _timer;
    std::atomic<bool> _running{false};
};
