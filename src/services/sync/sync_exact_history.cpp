/*
 * Keeps a numbered journal of entity state changes and a copy of the inbound events that current
 * data still depends on. install creates the tables and the triggers that feed the journal, and
 * changeHighWater reads its newest number. retaining wraps a terminal write of the apply engine so
 * that retainApplied runs first, with the same database handle and result.
 */
#include "services/sync/sync_exact_history.h"

#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_event_record.h"
#include "services/sync/sync_field_merge.h"
#include "storage/database.h"

void SyncExactHistory::install(Database& db)
{
    db.savepoint([](Database& tx) {
        tx.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_sync_entity_state_last_event ON "
                                  "sync_entity_state(last_event_id, entity_type, entity_id)"));
        tx.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS sync_state_changes (change_seq INTEGER PRIMARY KEY "
                                  "AUTOINCREMENT, entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, "
                                  "UNIQUE (entity_type, entity_id))"));
        tx.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS sync_peer_reconciliation_progress (tenant_namespace TEXT "
                                  "NOT NULL, peer_device_id TEXT NOT NULL, change_seq INTEGER NOT NULL, completed_at "
                                  "TEXT NOT NULL, PRIMARY KEY (tenant_namespace, peer_device_id))"));
        // Finding the insert trigger skips both triggers and the initial fill; the index and
        // tables above are still ensured on each run.
        if (tx.objectExists(QStringLiteral("trigger"), QStringLiteral("trg_sync_state_changes_insert")))
            return;
        // No conflict clause inside the bodies: an outer INSERT OR IGNORE would otherwise turn
        // the journal's insert into an ignore and lose the change.
        const QString body = QStringLiteral(
            "BEGIN DELETE FROM sync_state_changes WHERE entity_type = NEW.entity_type AND entity_id = NEW.entity_id; "
            "INSERT INTO sync_state_changes (entity_type, entity_id) VALUES (NEW.entity_type, NEW.entity_id); END");
        // Delete then insert gives the entity a fresh number and keeps one row for it: with A at 1
        // and B at 2, a change to A leaves B at 2 and A at 3. AUTOINCREMENT does not reuse a freed
        // number, so a reader that stopped at 2 still finds A.
        tx.execute(QStringLiteral("CREATE TRIGGER trg_sync_state_changes_insert AFTER INSERT ON sync_entity_state ") + body);
        tx.execute(QStringLiteral("CREATE TRIGGER trg_sync_state_changes_update AFTER UPDATE ON sync_entity_state ") + body);
        // States written before the triggers existed get their numbers here; NOT EXISTS keeps an
        // already journaled state from breaking the unique pair.
        tx.execute(QStringLiteral("INSERT INTO sync_state_changes (entity_type, entity_id) SELECT s.entity_type, "
                                  "s.entity_id FROM sync_entity_state s WHERE NOT EXISTS (SELECT 1 FROM "
                                  "sync_state_changes c WHERE c.entity_type = s.entity_type AND c.entity_id = "
                                  "s.entity_id) ORDER BY s.entity_type, s.entity_id"));
    });
}

void SyncExactHistory::retainApplied(Database& tx, const SyncEventRecord& record, const SyncApplyResult& result)
{
    if (result.outcome() != SyncApplyOutcome::applied && result.outcome() != SyncApplyOutcome::stale)
        return;
    const bool last = result.outcome() == SyncApplyOutcome::applied
                      && !tx.queryValue(QStringLiteral("SELECT 1 FROM sync_entity_state WHERE last_event_id = ? LIMIT 1"),
                                        {record.id()})
                              .isNull();
    // A stale event, or one that no state names, is still kept when it is an upsert whose version
    // supplies a field of the merged record.
    if (!last && !(record.action() == SyncAction::upsert
                   && SyncFieldMerge::isFieldSource(tx, record.entityType(), record.entityId(), record.version())))
        return;
    const QString payload = SyncCanonicalJson::encode(JsonValue(record.payload()));
    // NOT EXISTS makes a second apply of the same id a no-op and leaves an existing row with its
    // own status. created_at is derived from the event's version, not from the local clock.
    tx.execute(QStringLiteral("INSERT INTO drive_outbox (id, action, entity_type, entity_id, payload, created_at, status, "
                              "version, source_device_id, payload_hash) SELECT ?, ?, ?, ?, ?, ?, 'uploaded', ?, ?, ? "
                              "WHERE NOT EXISTS (SELECT 1 FROM drive_outbox WHERE id = ?)"),
               {record.id(), record.action().action(), record.entityType().entityType(), record.entityId(), payload,
                SyncEventCodec::createdAtFor(record.version().physicalMicros()), record.version().encode(),
                record.sourceDeviceId(), SyncCanonicalJson::sha256Hex(JsonValue(record.payload())), record.id()});
}

SyncApplyEngine::TerminalWrite SyncExactHistory::retaining(const SyncEventRecord& record,
                                                           SyncApplyEngine::TerminalWrite next)
{
    // The record is captured by value because the lambda can run after the caller's reference is
    // gone.
    return [record, next = std::move(next)](Database& tx, const SyncApplyResult& result) {
        retainApplied(tx, record, result);
        if (next)
            next(tx, result);
    };
}

std::int64_t SyncExactHistory::changeHighWater(Database& db)
{
    // An empty journal gives 0, which is below the first number SQLite assigns.
    return db.queryValue(QStringLiteral("SELECT COALESCE(MAX(change_seq), 0) FROM sync_state_changes")).toInteger(0);
}
