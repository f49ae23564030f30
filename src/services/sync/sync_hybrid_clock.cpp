#include "services/sync/sync_hybrid_clock.h"

#include "runtime/clock.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"

std::int64_t SyncHybridClock::syncUtcNowMicros(const Clock& clock) { return clock.now().micros(); }

std::int64_t SyncHybridClock::syncUtcNowMicros() { return syncUtcNowMicros(Clock::system()); }

SyncVersion SyncHybridClock::allocate(std::int64_t nowMicros, std::optional<ClockRow> stored, const QString& deviceId)
{
    if (nowMicros < 0)
        throw StateError(QStringLiteral("The sync clock cannot allocate a negative timestamp."));
    const ClockRow row = stored.value_or(ClockRow{-1, -1});
    if (nowMicros > row.physicalMicros)
        return SyncVersion(nowMicros, 0, deviceId);
    // The wall clock stands still or went back: continue from the stored pair. A
    // stored counter at the top of its range (only an observed hostile or damaged
    // version gets there) stops allocation rather than wrapping below it.
    if (row.logical >= maxLogical)
        throw StateError(QStringLiteral("The sync clock cannot allocate beyond its logical range."));
    return SyncVersion(row.physicalMicros, row.logical + 1, deviceId);
}

std::optional<SyncHybridClock::ClockRow> SyncHybridClock::observe(std::optional<ClockRow> stored,
                                                                  const SyncVersion& incoming,
                                                                  QStringView localDeviceId)
{
    if (!TextUtils::isCanonical(localDeviceId))
        throw FormatError(QStringLiteral("A canonical local device ID is required."));
    const ClockRow seen{incoming.physicalMicros(), incoming.logical()};
    if (!stored)
        return seen;
    if (seen.physicalMicros > stored->physicalMicros
        || (seen.physicalMicros == stored->physicalMicros && seen.logical > stored->logical))
        return seen;
    return std::nullopt;
}
