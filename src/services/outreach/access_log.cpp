/*
 * Creates, fills, ages out and reads back one audit table. The methods keep no state and work on
 * the database passed in, so install must have run on it before the others touch the table.
 * Writing, pruning and listing share the at column as ISO text, whose sort order stands in for
 * time order.
 */
#include "services/outreach/access_log.h"

#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "storage/database.h"
#include "utils/clinic_date_time.h"
#include "utils/clinic_date_utils.h"

void AccessLog::install(Database& db)
{
    // IF NOT EXISTS makes repeated calls harmless, but it also means a column added here would not
    // reach a table that already exists.
    db.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS access_log (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                              "user_id TEXT NOT NULL DEFAULT '', user_name TEXT NOT NULL DEFAULT '', action TEXT NOT NULL, "
                              "entity_type TEXT NOT NULL DEFAULT '', entity_id TEXT NOT NULL DEFAULT '', at TEXT NOT NULL)"));
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_access_log_at ON access_log(at DESC)"));
}

qint64 AccessLog::prune(Database& db, const Clock& clock)
{
    // Rendered the same way as the stamps append writes, so like is compared with like. At
    // midnight UTC on 1 March 2026 the cutoff is midnight on 1 March 2025, and a row stamped
    // exactly then stays because the test is strict.
    const QString cutoff = clock.now().plusSeconds(-kRetentionSeconds).toIsoString();
    return db.execute(QStringLiteral("DELETE FROM access_log WHERE at < ?"), {cutoff}).changes;
}

void AccessLog::append(Database* db, const QString& action, const QString& entityId, const QString& entityType,
                       const QString& userId, const QString& userName, const Clock& clock)
{
    // Trimming serves this test only; the action is stored as given.
    if (TextUtils::trim(action).isEmpty())
        throw ArgumentError(QStringLiteral("action"), QStringLiteral("An access-log action is required."));
    if (!db)
        throw StateError(QStringLiteral("access_log_database_unavailable"));
    db->execute(QStringLiteral("INSERT INTO access_log (user_id, user_name, action, entity_type, entity_id, at) "
                               "VALUES (?, ?, ?, ?, ?, ?)"),
                {userId, userName, action, entityType, entityId, clock.now().toIsoString()});
}

QList<AccessLogEntry> AccessLog::recent(Database* db)
{
    QList<AccessLogEntry> out;
    if (!db)
        return out;
    const auto rows = db->query(QStringLiteral("SELECT user_name, action, entity_type, entity_id, at FROM access_log "
                                               "ORDER BY at DESC, id DESC LIMIT ?"),
                                {kRecentLimit});
    out.reserve(rows.size());
    for (const auto& row : rows) {
        // Values are taken by position in the SELECT above, so a change to its column list must be
        // carried into these indexes.
        const auto parsed = ClinicDateUtils::parseIso8601(row.at(4).toText());
        out.append(AccessLogEntry{row.at(0).toText(), row.at(1).toText(), row.at(2).toText(), row.at(3).toText(),
                                  parsed ? parsed->instant() : Instant::fromMicros(0)});
    }
    return out;
}
