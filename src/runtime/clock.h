#pragma once

#include "runtime/instant.h"

// The source of the current time. Services take a Clock so that tests can set
// the time; production code uses Clock::system().
class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // Milliseconds of a steady clock, for intervals (never goes back).
    virtual std::int64_t monotonicMillis() const;

    static const Clock& system();
};

class SystemClock final : public Clock {
public:
    Instant now() const override;
};
