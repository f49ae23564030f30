#include "services/clinic_users/clinic_pin_attempts.h"

#include "runtime/clock.h"

#include <algorithm>

ClinicPinAttempts::ClinicPinAttempts(const Clock& clock) : _clock(clock) {}

std::int64_t ClinicPinAttempts::delayAfter(int failures)
{
    if (failures < kFreeAttempts)
        return 0;
    const int doublings = std::min(failures - kFreeAttempts, 16);
    return std::min(kFirstDelaySeconds << doublings, kMaxDelaySeconds);
}

std::int64_t ClinicPinAttempts::secondsUntilAllowed(const QString& userId) const
{
    std::lock_guard lock(_mutex);
    const auto it = _entries.constFind(userId);
    if (it == _entries.constEnd())
        return 0;
    const std::int64_t remainingMicros = it->blockedUntil.micros() - _clock.now().micros();
    if (remainingMicros <= 0)
        return 0;
    return (remainingMicros + 999'999) / 1'000'000;
}

void ClinicPinAttempts::recordFailure(const QString& userId)
{
    std::lock_guard lock(_mutex);
    Entry& entry = _entries[userId];
    entry.failures += 1;
    entry.blockedUntil = Instant::fromMicros(_clock.now().micros() + delayAfter(entry.failures) * 1'000'000);
}

void ClinicPinAttempts::recordSuccess(const QString& userId)
{
    std::lock_guard lock(_mutex);
    _entries.remove(userId);
}

void ClinicPinAttempts::clear()
{
    std::lock_guard lock(_mutex);
    _entries.clear();
}
