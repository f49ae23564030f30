#pragma once

#include "runtime/instant.h"
#include "services/sync/sync_epoch_unit.h"

#include <QString>
#include <QStringView>
#include <cstdint>

class JsonValue;

// Reads the looser time and version forms that older devices and stored rows use
// into exact UTC instants (microsecond precision throughout), and decides whether a
// text is the one canonical UTC rendering that v2 writers emit.
class SyncLegacyTimestamp {
public:
    // The three parts of a version text, read without building a version.
    struct LegacySyncVersion {
        std::int64_t physicalMicros = 0;
        std::int64_t logical = 0;
        QString sourceDeviceId;
    };

    // Microseconds of the largest instant on either side of the epoch that sync can
    // render (100,000,000 days).
    static constexpr std::int64_t maxRenderableMicros = 8'640'000'000'000'000'000LL;

    // An ISO text (date, optional time with fraction up to six digits, optional Z or
    // +hh:mm offset; surrounding white space ignored) or, with milliseconds, an
    // integer epoch. Every refusal is a FormatError naming the fault.
    static Instant parseUtc(const JsonValue& value, SyncEpochUnit unit);
    // "2024-05-01T09:30:00.250Z", or "...00.250125Z" when the instant has
    // microseconds within its millisecond. Years past 9999 take "+" and six digits.
    static QString canonicalUtcRendering(Instant instant);
    // The canonical rendering, or (when the microseconds within the millisecond are
    // zero) the same with "000" before the final Z.
    static bool isCanonicalUtcRendering(QStringView text, Instant instant);
    // Splits at the first two hyphens; FormatError "Invalid legacy sync version.".
    static LegacySyncVersion parseVersionForReadOnlyMigration(QStringView text);
};
