#pragma once

#include "runtime/instant.h"

#include <QHash>
#include <QString>
#include <functional>
#include <mutex>
#include <optional>

class Clock;

// The limit on wrong staff PINs: a four-digit PIN has only 10,000 values, so after
// kFreeAttempts wrong PINs in a row for one user every further attempt for that user waits a
// delay that doubles with each wrong PIN (kFirstDelaySeconds, twice that, ...), capped at
// kMaxDelaySeconds. A right PIN clears the count. Thread-safe.
//
// With a storage attached the counts and the end of each wait are kept in it (the device
// setting kSettingKey, a JSON object of user id to {"failures", "blocked_until_ms"}), read
// again at every question and written at every change, so that a restart of the program does
// not reset them. A wait that ends further ahead than its own delay (the clock was set back)
// counts as that delay from now. Unreadable stored text counts as no attempts; a failed write
// keeps the count in memory for the process.
class ClinicPinAttempts {
public:
    static constexpr int kFreeAttempts = 5;
    static constexpr std::int64_t kFirstDelaySeconds = 30;
    static constexpr std::int64_t kMaxDelaySeconds = 15 * 60;
    static const QString kSettingKey;  // "clinic_pin_attempts_v1"

    struct Storage {
        std::function<std::optional<QString>()> load;
        std::function<void(const QString& text)> save;
    };

    explicit ClinicPinAttempts(const Clock& clock);

    // Replaces the storage (none: memory only).
    void attachStorage(Storage storage);

    // Seconds the user must still wait before a PIN is checked (0: may try now).
    std::int64_t secondsUntilAllowed(const QString& userId) const;
    void recordFailure(const QString& userId);
    void recordSuccess(const QString& userId);
    // Forgets the counts in memory (the stored ones stay).
    void clear();

    // The delay after `failures` wrong PINs in a row.
    static std::int64_t delayAfter(int failures);

private:
    struct Entry {
        int failures = 0;
        Instant blockedUntil;
    };
    using Entries = QHash<QString, Entry>;

    // Under the lock: the stored entries when a storage is attached and readable.
    void refreshLocked() const;
    void persistLocked();
    static Entries decode(const QString& text);
    static QString encode(const Entries& entries);

    const Clock& _clock;
    mutable std::mutex _mutex;
    mutable Entries _entries;
    Storage _storage;
};
