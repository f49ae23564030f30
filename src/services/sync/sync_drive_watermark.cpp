/*
 * Keeps one row per entity for the event last reported as uploaded. recordUploaded copies the
 * details from drive_outbox, so it must run while those rows still exist, and holdsCurrentVersion
 * later compares a candidate against the copy. install has to come before the other calls, and
 * forget empties the table without dropping it.
 */
#include "services/sync/sync_drive_watermark.h"

#include "storage/database.h"

void SyncDriveWatermark::install(Database& db)
{
    // The primary key is also what the ON CONFLICT clause in recordUploaded relies on. An existing
    // table is left as it is, so a column added here would not reach it.
    db.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS sync_drive_watermark (entity_type TEXT NOT NULL, entity_id TEXT "
                              "NOT NULL, version TEXT NOT NULL, payload_hash TEXT NOT NULL, event_id TEXT NOT NULL, "
                              "uploaded_at TEXT NOT NULL, PRIMARY KEY (entity_type, entity_id))"));
}

void SyncDriveWatermark::recordUploaded(Database& tx, const QStringList& outboxIds, const QString& uploadedAt)
{
    // Bounded lists of bound values; SQLite's default limit on parameters is well above this.
    constexpr qsizetype chunk = 500;
    // 1,001 ids make queries of 500, 500 and 1; an empty list makes none. The status of the rows
    // is not checked, so the caller must pass only ids that were uploaded.
    for (qsizetype start = 0; start < outboxIds.size(); start += chunk) {
        const QStringList ids = outboxIds.mid(start, chunk);
        QStringList marks;
        QList<SqlValue> args;
        for (const QString& id : ids) {
            marks.append(QStringLiteral("?"));
            args.append(id);
        }
        const auto rows = tx.query(QStringLiteral("SELECT id, entity_type, entity_id, version, payload_hash FROM "
                                                  "drive_outbox WHERE id IN (")
                                       + marks.join(u',') + u')',
                                   args);
        for (const SqlRow& row : rows) {
            // One NULL or non-text value among the five columns skips the row; a NULL would
            // otherwise break the table's NOT NULL rules and fail the statement.
            bool allText = true;
            for (int i = 0; i < 5; ++i)
                allText = allText && row.at(i).type() == SqlValue::Type::Text;
            if (!allText)
                continue;
            // The non-key columns are replaced together, so version, hash and event id always come
            // from the same event. The outbox row's own id becomes event_id.
            tx.execute(QStringLiteral("INSERT INTO sync_drive_watermark (entity_type, entity_id, version, payload_hash, "
                                      "event_id, uploaded_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (entity_type, "
                                      "entity_id) DO UPDATE SET version = excluded.version, payload_hash = "
                                      "excluded.payload_hash, event_id = excluded.event_id, uploaded_at = "
                                      "excluded.uploaded_at"),
                       {row.at(1), row.at(2), row.at(3), row.at(4), row.at(0), uploadedAt});
        }
    }
}

bool SyncDriveWatermark::holdsCurrentVersion(Database& tx, const QString& entityId, const QString& entityType,
                                             const QString& payloadHash, const QString& version)
{
    // The type is bound before the id, the reverse of the parameter order; both are QString, so a
    // swap would compile and simply find nothing.
    const auto rows = tx.query(QStringLiteral("SELECT version, payload_hash FROM sync_drive_watermark WHERE entity_type = "
                                              "? AND entity_id = ? LIMIT 1"),
                               {entityType, entityId});
    if (rows.isEmpty())
        return false;
    const SqlRow& row = rows.first();
    // Versions are tested for equality, not order: a newer one in the watermark also answers
    // false, as does the same version with another hash.
    return row.at(0).type() == SqlValue::Type::Text && row.at(1).type() == SqlValue::Type::Text
           && row.at(0).text() == version && row.at(1).text() == payloadHash;
}

void SyncDriveWatermark::forget(Database& db)
{
    // Until new uploads are recorded, holdsCurrentVersion then answers false for every entity.
    db.execute(QStringLiteral("DELETE FROM sync_drive_watermark"));
}
