/*
 * Computes the wait before the next Drive pull from idle time, failure count and a random source
 * passed in by the caller. The steps build on each other: baseInterval picks the tier, interval
 * adds the backoff, delay adds the jitter.
 */
#include "services/drive/drive_pull_schedule.h"

#include "runtime/secure_random.h"

#include <algorithm>

std::chrono::seconds DrivePullSchedule::baseInterval(std::int64_t idleSeconds)
{
    if (idleSeconds < 120)
        return std::chrono::seconds(15);
    if (idleSeconds < 300)
        return std::chrono::seconds(60);
    return std::chrono::seconds(300);
}

std::chrono::seconds DrivePullSchedule::interval(std::int64_t idleSeconds, int consecutiveFailures)
{
    std::int64_t seconds = baseInterval(idleSeconds).count();
    // The shift stops at 5, so a long run of failures cannot overflow: 15 s reaches 480 s at most,
    // while 60 s would reach 1,920 s and is held at 1,800 s.
    if (consecutiveFailures > 0)
        seconds = std::min<std::int64_t>(seconds << std::min(consecutiveFailures, 5), 1'800);
    return std::chrono::seconds(seconds);
}

std::chrono::seconds DrivePullSchedule::delay(std::int64_t idleSeconds, int consecutiveFailures, bool initial,
                                              const Random& random)
{
    if (initial)
        return std::chrono::seconds(2 + std::int64_t(random(2)));
    const std::int64_t seconds = interval(idleSeconds, consecutiveFailures).count();
    // The jitter comes after the cap: 15 s becomes 15 to 17 s, and 1,800 s becomes 1,800 to 2,159
    // s.
    const std::int64_t spread = std::max<std::int64_t>(2, seconds / 5);
    return std::chrono::seconds(seconds + std::int64_t(random(std::uint64_t(spread))));
}

std::chrono::seconds DrivePullSchedule::pulseDelay(const Random& random)
{
    return std::chrono::seconds(std::int64_t(random(3)));
}

DrivePullSchedule::Random DrivePullSchedule::secureRandom()
{
    return [](std::uint64_t bound) { return std::uint64_t(SecureRandom::uniform(bound)); };
}
