#pragma once

#include <atomic>

// A process-wide observer of the writes and flushes that make files durable: the page layer's
// writes and syncs, the backup and restore file copies, the import's writes. A test sets it in
// a child process to end that process at its N-th write (a kill at an arbitrary instant of a
// run, reproducible from the count); with none set, noting a write costs one relaxed load.
class DurableWriteHook {
public:
    using Hook = void (*)();

    static void set(Hook hook) noexcept { slot().store(hook, std::memory_order_release); }
    static void note() noexcept
    {
        if (const Hook hook = slot().load(std::memory_order_acquire))
            hook();
    }

private:
    static std::atomic<Hook>& slot() noexcept
    {
        static std::atomic<Hook> hook{nullptr};
        return hook;
    }
};
