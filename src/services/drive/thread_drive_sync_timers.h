#pragma once

#include "services/drive/drive_sync_timers.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

// Drive sync's timers on one worker thread of a steady clock: callbacks run there, one at a
// time, never while the lock is held (a callback may arm or cancel slots). Destruction cancels
// every slot and waits for a running callback to end.
class ThreadDriveSyncTimers final : public DriveSyncTimers {
public:
    ThreadDriveSyncTimers();
    ~ThreadDriveSyncTimers() override;
    ThreadDriveSyncTimers(const ThreadDriveSyncTimers&) = delete;
    ThreadDriveSyncTimers& operator=(const ThreadDriveSyncTimers&) = delete;

    void arm(Slot slot, std::chrono::milliseconds delay, std::function<void()> fire, bool periodic = false) override;
    void cancel(Slot slot) override;

private:
    struct Entry {
        std::chrono::steady_clock::time_point due;
        std::chrono::milliseconds period{0};
        std::function<void()> fire;
        std::uint64_t serial = 0;
    };
    void run();

    std::mutex _mutex;
    std::condition_variable _changed;
    std::array<std::optional<Entry>, 3> _slots;
    std::uint64_t _serial = 0;
    bool _stopping = false;
    std::thread _worker;
};
