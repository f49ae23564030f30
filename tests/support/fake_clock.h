#pragma once

#include "runtime/clock.h"

#include <atomic>
#include <cstdint>

// A clock that tests set and move by hand. The wall time and the monotonic time move
// together when advanced; set() moves only the wall time (as a changed system clock
// does). Safe to read from several threads.
class FakeClock final : public Clock {
public:
    explicit FakeClock(Instant start = Instant::fromMicros(0)) : _micros(start.micros()) {}

    Instant now() const override { return Instant::fromMicros(_micros.load()); }
    std::int64_t monotonicMillis() const override { return _monotonicMicros.load() / 1000; }

    void set(Instant t) { _micros = t.micros(); }
    void advanceMicros(std::int64_t d)
    {
        _micros += d;
        _monotonicMicros += d;
    }
    void advanceMillis(std::int64_t d) { advanceMicros(d * 1000); }

private:
    std::atomic<std::int64_t> _micros;
    std::atomic<std::int64_t> _monotonicMicros{0};
};
