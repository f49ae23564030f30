#pragma once

#include "runtime/clock.h"
#include "utils/clinic_date_time.h"

#include <atomic>

// A clock that tests set by hand.
class SettableClock final : public Clock {
public:
    explicit SettableClock(Instant now = Instant()) : _micros(now.micros()) {}
    Instant now() const override { return Instant::fromMicros(_micros.load()); }
    void set(Instant now) { _micros.store(now.micros()); }
    // Local wall time (the tests run with TZ=Asia/Kolkata).
    void setLocal(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
    {
        set(ClinicDateTime::local(y, mo, d, h, mi, s).instant());
    }

private:
    std::atomic<std::int64_t> _micros;
};
