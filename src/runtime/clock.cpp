/*
 * Reads calendar time from system_clock in microseconds and intervals from steady_clock in
 * milliseconds.
 */
#include "runtime/clock.h"

#include <chrono>

std::int64_t Clock::monotonicMillis() const
{
    using namespace std::chrono;
    // The steady clock's epoch is arbitrary: only differences between two readings mean anything.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

const Clock& Clock::system()
{
    static const SystemClock clock;
    return clock;
}

Instant SystemClock::now() const
{
    using namespace std::chrono;
    return Instant::fromMicros(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}
