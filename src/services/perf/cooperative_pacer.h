#pragma once

#include <QElapsedTimer>
#include <cstdint>
#include <functional>

// Keeps a long loop from freezing its thread's event loop: the loop calls
// breathe() after each item, and once 8 ms of its own work have passed the pacer
// lets the event loop run one turn (input, painting, timers), then starts counting
// again. A loop therefore yields at most once per 8 ms of work, however short its
// items are. One stopwatch read per item.
class CooperativePacer {
public:
    static constexpr std::int64_t kBudgetMicros = 8000;
    using MicrosSource = std::function<std::int64_t()>;
    using Yield = std::function<void()>;

    CooperativePacer();
    // For tests: a stopwatch and a yield of their own.
    CooperativePacer(MicrosSource elapsedMicros, Yield yield);

    // True when it yielded.
    bool breathe();

    // One turn of the current thread's event loop (a zero-length timer); a thread
    // without an event loop just gives up its time slice.
    static void yieldOneTurn();

private:
    std::int64_t elapsed() const;

    QElapsedTimer _stopwatch;
    MicrosSource _source;
    Yield _yield;
    std::int64_t _startedAt = 0;
};
