#pragma once

#include "runtime/instant.h"

#include <QHash>
#include <QString>
#include <mutex>
#include <optional>

class Clock;

// The limit on wrong staff PINs: a four-digit PIN has only 10,000 values, so after
// kFreeAttempts wrong PINs in a row for one user every further attempt for that user waits a
// delay that doubles with each wrong PIN (kFirstDelaySeconds, twice that, ...), capped at
// kMaxDelaySeconds. A right PIN clears the count. Kept in memory for the process (the roster
// setting is never rewritten by a sign-in). Thread-safe.
class ClinicPinAttempts {
public:
    static constexpr int kFreeAttempts = 5;
    static constexpr std::int64_t kFirstDelaySeconds = 30;
    static constexpr std::int64_t kMaxDelaySeconds = 15 * 60;

    explicit ClinicPinAttempts(const Clock& clock);

    // Seconds the user must still wait before a PIN is checked (0: may try now).
    std::int64_t secondsUntilAllowed(const QString& userId) const;
    void recordFailure(const QString& userId);
    void recordSuccess(const QString& userId);
    void clear();

    // The delay after `failures` wrong PINs in a row.
    static std::int64_t delayAfter(int failures);

private:
    struct Entry {
        int failures = 0;
        Instant blockedUntil;
    };
    const Clock& _clock;
    mutable std::mutex _mutex;
    QHash<QString, Entry> _entries;
};
