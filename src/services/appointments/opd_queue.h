#pragma once

#include "runtime/json_value.h"
#include "services/appointments/queue_entry.h"

#include <QList>
#include <cstdint>
#include <optional>

// The out-patient queue of one day, derived from that day's appointment rows
// (token_number, called_at, skipped_at, status). Pure functions over a snapshot of
// rows: they never fail on row content.
class OpdQueue {
public:
    OpdQueue() = delete;

    static constexpr int kUpNextLength = 4;

    // One more than the largest token of the rows (1 when none holds a token).
    // Finished rows count, so their numbers are never handed out again.
    static std::int64_t nextToken(const QList<JsonObject>& rows);
    // Serving first, then waiting by token, then skipped by the time of the skip,
    // then finished.
    static QList<QueueEntry> order(const QList<JsonObject>& rows);
    static std::optional<QueueEntry> nowServing(const QList<JsonObject>& rows);
    // The lowest waiting token, else the earliest skip.
    static std::optional<QueueEntry> nextToCall(const QList<JsonObject>& rows);
    static QList<QueueEntry> upNext(const QList<JsonObject>& rows);
    // Token numbers held by more than one row (two devices issuing offline), ascending.
    static QList<std::int64_t> duplicateTokens(const QList<JsonObject>& rows);

    // The lenient readings of the queue columns.
    static std::int64_t tokenOf(const JsonObject& row);
    static std::optional<ClinicDateTime> timeOf(const JsonObject& row, const QString& column);
    static bool isFinished(const JsonObject& row);

private:
    static QString servingId(const QList<JsonObject>& rows);
};
