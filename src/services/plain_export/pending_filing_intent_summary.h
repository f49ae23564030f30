/*
 * Holds three tallies, each zero until set, and turns them into a JSON object whose complete flag
 * is worked out from the two failure tallies at the moment of writing.
 */
#pragma once

#include "runtime/json_value.h"

// How the pending media filings of a plain archive were enumerated.
struct PendingFilingIntentSummary {
    qint64 recordCount = 0;
    qint64 unavailableOrUnreadableCount = 0;
    qint64 invalidBytesCount = 0;

    // Zero records also count as complete, because recordCount is not consulted.
    bool complete() const { return unavailableOrUnreadableCount == 0 && invalidBytesCount == 0; }
    JsonObject toJson() const
    {
        return JsonObject{{QStringLiteral("record_count"), JsonValue(static_cast<long long>(recordCount))},
                          {QStringLiteral("unavailable_or_unreadable_count"),
                           JsonValue(static_cast<long long>(unavailableOrUnreadableCount))},
                          {QStringLiteral("invalid_bytes_count"), JsonValue(static_cast<long long>(invalidBytesCount))},
                          {QStringLiteral("complete"), complete()}};
    }
};
