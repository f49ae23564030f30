#pragma once

#include "runtime/instant.h"
#include "storage/sql_value.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

class Database;
class SqlRow;

// What the sync diagnostics page reads of the erasure media queue.
struct PatientErasureMediaQueueHealth {
    bool available = false;
    qint64 pending = 0;
    qint64 blocked = 0;
    QMap<QString, qint64> perCode;
};

// The durable list of media files of erased patients (table patient_erasure_media_queue): one
// row per file per erasure event. Every writer, local erasure and received barrier alike, goes
// through merge inside its own transaction; every update and delete of a row is guarded by the
// whole row as it was read (snapshotPredicate), so a row changed meanwhile is never overwritten.
// Keeps no state; all statements run in the caller's transaction.
class PatientErasureMediaQueue {
public:
    PatientErasureMediaQueue() = delete;

    // Column name -> value; absent optional columns count as NULL.
    using Row = QMap<QString, SqlValue>;

    // The 16 columns in table order (the row snapshot).
    static const QStringList& columns();

    // True when a row was inserted or changed, false when the stored row already held
    // everything. PatientErasureMediaQueueConflict with the conflict's code.
    static bool merge(Database& tx, const Row& candidate);
    // Re-opens a blocked row for one more attempt; false when there is none or it is not blocked.
    static bool reviveForReconcile(Database& tx, const QString& tenantNamespace, const QString& eventId,
                                   const QString& path, const SqlValue& now);
    static bool isDurableRowWellFormed(const Row& row);
    // Brings the rows an older build left to today's rules, at the schema step before the due
    // index exists. Times are recognised leniently (trimmed, a space for "T") and rewritten in
    // canonical form where they differ; a row whose times cannot be read or that breaks a row
    // rule is blocked with "legacy_row_invalid": attempts reset, last attempt and update stamped
    // now, and a next attempt or creation time that cannot be read set to now as well. Rows
    // already blocked that way are left alone. Returns the number of rows rewritten.
    static int normalizeLegacyRows(Database& db, Instant now);
    // "col IS ? AND col IS NULL AND ...", over the 16 columns in order, and its arguments.
    static std::pair<QString, QList<SqlValue>> snapshotPredicate(const Row& row);

    // "YYYY-MM-DDTHH:MM:SS.ffffffZ"; FormatError "Queue timestamp year is out of range.".
    static QString formatUtcTimestamp(Instant instant);
    // Lenient recognition (trimmed, a space allowed for "T"); null when not a UTC time.
    static std::optional<QString> canonicalizeTimestamp(const SqlValue& value);
    // Strict recognition: the text as it stands.
    static std::optional<QString> canonicalizeStrict(const SqlValue& value);
    static std::optional<Instant> parseCanonical(const QString& text);

    // The Drive locator forms allowed for a path: the current form, the legacy form and "media:v2:".
    static bool isAllowedLocator(const QString& locator, const QString& path);
    // The stored text split on "\n", duplicates collapsed; none when a member is not allowed.
    static std::optional<QStringList> locatorSet(const SqlValue& stored, const QString& path);

    static Row rowFrom(const SqlRow& row);
    static std::optional<Row> read(Database& tx, const QString& tenantNamespace, const QString& eventId,
                                   const QString& path);
    // Reads every row; any failure answers the unavailable health.
    static PatientErasureMediaQueueHealth health(Database& db);
    // The pending and blocked counts of one erasure event's rows.
    static std::pair<qint64, qint64> pendingAndBlocked(Database& db, const QString& tenantNamespace,
                                                       const QString& eventId);
};
