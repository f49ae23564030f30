#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

// When the next Drive pull runs: every 15 s while the clinic is in use (idle under 120 s), 60 s
// after 2 idle minutes, 300 s after 5; after failed pulls the interval doubles per failure (at
// most 32 times) up to 1,800 s; then a secure-random jitter of up to a fifth of the interval.
// The first pull after a start (or after activity following an idle spell) comes after 2-3 s.
class DrivePullSchedule {
public:
    // A uniform whole number in [0, bound) (bound >= 1).
    using Random = std::function<std::uint64_t(std::uint64_t bound)>;

    static std::chrono::seconds baseInterval(std::int64_t idleSeconds);
    static std::chrono::seconds interval(std::int64_t idleSeconds, int consecutiveFailures);
    static std::chrono::seconds delay(std::int64_t idleSeconds, int consecutiveFailures, bool initial,
                                      const Random& random);
    // The jitter of a pulse-triggered pull: 0, 1 or 2 s.
    static std::chrono::seconds pulseDelay(const Random& random);
    // The process's secure random source.
    static Random secureRandom();
};
