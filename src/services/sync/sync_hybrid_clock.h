#pragma once

#include "services/sync/sync_version.h"

#include <QStringView>
#include <cstdint>
#include <optional>

class Clock;

// The rules of the per-device hybrid logical clock, apart from where its row is
// kept: the event store reads the device's sync_clock row, asks for the next
// version or the row after an observation, and writes the row back inside its own
// transaction. After a device has seen a version V, the next version it allocates
// orders after V, and a wall clock that goes back never yields a smaller version.
class SyncHybridClock {
public:
    // One sync_clock row: the largest (physical, logical) pair allocated or observed.
    struct ClockRow {
        std::int64_t physicalMicros = 0;
        std::int64_t logical = 0;
        bool operator==(const ClockRow&) const = default;
    };

    // Largest logical part the clock hands out (integers that sync stores or sends
    // stay within 2^53 - 1).
    static constexpr std::int64_t maxLogical = 9'007'199'254'740'991LL;

    // The current UTC time in microseconds since the epoch.
    static std::int64_t syncUtcNowMicros(const Clock& clock);
    static std::int64_t syncUtcNowMicros();

    // The next version of `deviceId` given the wall clock and its stored row (none
    // when the device has no row yet). The caller persists the returned pair as the
    // device's row. StateError when now is negative or the logical part would leave
    // its range.
    static SyncVersion allocate(std::int64_t nowMicros, std::optional<ClockRow> stored, const QString& deviceId);

    // The local device's row after observing `incoming` (its device id is not kept),
    // or none when the row stays as it is. FormatError when the local device id is
    // not canonical.
    static std::optional<ClockRow> observe(std::optional<ClockRow> stored, const SyncVersion& incoming,
                                           QStringView localDeviceId);
};
