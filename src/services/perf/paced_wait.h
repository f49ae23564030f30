#pragma once

#include "services/perf/cooperative_pacer.h"

#include <chrono>
#include <future>

// The result of work running on another thread (a long SQL read on the database thread), with
// the waiting thread's event loop given the pacer's turns while it runs: the wait counts as
// work, so the thread yields at least once per time slice of its pacer.
class PacedWait {
public:
    PacedWait() = delete;

    template <class T>
    static T await(CooperativePacer& pacer, std::future<T> pending)
    {
        while (pending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            pacer.breathe();
        return pending.get();
    }
};
