#pragma once

#include <chrono>
#include <functional>

// The three timers of Drive sync (the next scheduled pull, the periodic outbox flush, the pull
// after a sync pulse). Arming a slot replaces what it held; a cancelled slot never fires. The
// program's timers run their callbacks on a worker thread of their own (Drive calls block);
// tests hold them and fire them by hand.
class DriveSyncTimers {
public:
    enum class Slot { pull, flush, pulse };

    virtual ~DriveSyncTimers() = default;
    virtual void arm(Slot slot, std::chrono::milliseconds delay, std::function<void()> fire, bool periodic = false) = 0;
    virtual void cancel(Slot slot) = 0;
};
