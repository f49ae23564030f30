/*
 * Brings a database up to the tables, columns and indexes that inbound sync works with. The
 * install method leaves some tables to the schema classes that hold their SQL and runs its own
 * statements for the rest. A table that may exist in an older form is created first, then given
 * the columns it lacks, and only then indexed, because CREATE TABLE IF NOT EXISTS leaves an
 * existing table as it is. The one piece of shared state is a replaceable clock behind a mutex,
 * read once in an install.
 */
#include "services/sync/sync_apply_schema.h"

#include "runtime/clock.h"
#include "services/sync/dental_c18_approval_receipt_store.h"
#include "services/sync/dental_manifest_ledger_schema.h"
#include "services/sync/sync_admission_authority_floor_schema.h"
#include "services/sync/sync_apply_ledger.h"
#include "services/sync/sync_bootstrap_schema.h"
#include "services/sync/sync_quarantine_schema.h"
#include "services/sync/sync_schema.h"
#include "storage/database.h"

#include <mutex>

namespace {

// The default of -1 keeps a row written without an index distinct from one whose last checkpointed
// index is 0.
const QString kSegmentCheckpoints = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS sync_drive_segment_checkpoints (checkpoint_id TEXT NOT NULL PRIMARY KEY, "
    "source_ref TEXT NOT NULL, source_revision TEXT NOT NULL, last_checkpointed_index INTEGER NOT NULL DEFAULT -1, "
    "updated_at TEXT NOT NULL)");

// The three-part key holds one outcome per scan, source and revision, so two revisions of a source
// met in the same scan keep separate rows.
const QString kScanOutcomes = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS sync_drive_scan_outcomes (scan_id TEXT NOT NULL, source_ref TEXT NOT NULL, "
    "source_revision TEXT NOT NULL, outcome TEXT NOT NULL, updated_at TEXT NOT NULL, "
    "PRIMARY KEY (scan_id, source_ref, source_revision))");

// One event can queue several paths, and one path can be queued by several events. The hash may be
// null and the generation has a default, which lets install add both to a table that already holds
// rows.
const QString kMediaRecoveryQueue = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS sync_media_recovery_queue (event_id TEXT NOT NULL, path TEXT NOT NULL, "
    "expected_content_hash TEXT, request_generation INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'pending', "
    "attempt_count INTEGER NOT NULL DEFAULT 0, next_attempt_at TEXT NOT NULL, last_attempt_at TEXT, "
    "last_error_code TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (event_id, path))");

std::mutex gClockMutex;
std::function<Instant()> gClock;

Instant now()
{
    // The clock is called with the lock held and the mutex is not recursive, so a test clock must
    // not call setClockForTests.
    std::lock_guard lock(gClockMutex);
    return gClock ? gClock() : Clock::system().now();
}

}  // namespace

const QString& SyncApplySchema::dentalModuleAuthorityAntiRollbackTable()
{
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // returned reference.
    static const QString sql = QStringLiteral(
        "CREATE TABLE IF NOT EXISTS dental_module_authority_anti_rollback (tenant_namespace TEXT NOT NULL, "
        "certificate_id TEXT NOT NULL, root_digest TEXT NOT NULL, root_serial INTEGER NOT NULL, "
        "root_revision INTEGER NOT NULL, revocation_revision INTEGER NOT NULL, revocation_snapshot_hash TEXT NOT NULL, "
        "revoked_delegation_ids_json TEXT NOT NULL, observed_at_utc_ms INTEGER NOT NULL, "
        "terminal_expired INTEGER NOT NULL DEFAULT 0 CHECK (terminal_expired IN (0, 1)), "
        "PRIMARY KEY (tenant_namespace, certificate_id))");
    return sql;
}

// An empty function puts the system clock back.
void SyncApplySchema::setClockForTests(std::function<Instant()> clock)
{
    std::lock_guard lock(gClockMutex);
    gClock = std::move(clock);
}

void SyncApplySchema::install(Database& db, const std::optional<QString>& tenantNamespace)
{
    DentalManifestLedgerSchema::install(db);
    DentalC18ApprovalReceiptStore::installSchema(db);
    db.execute(dentalModuleAuthorityAntiRollbackTable());
    // SQLite adds a NOT NULL column to an existing table only with a default that is not null;
    // rows already there read as 0.
    SyncSchema::addColumnsIfMissing(db, QStringLiteral("dental_module_authority_anti_rollback"),
                                    {QStringLiteral("terminal_expired INTEGER NOT NULL DEFAULT 0")});
    SyncAdmissionAuthorityFloorSchema::install(db);

    db.execute(SyncSchema::syncClockTable());
    db.execute(SyncSchema::syncEntityStateTable());
    SyncSchema::addColumnsIfMissing(db, QStringLiteral("sync_entity_state"),
                                    {QStringLiteral("payload_hash TEXT"), QStringLiteral("bootstrap_tenant_namespace TEXT"),
                                     QStringLiteral("bootstrap_owner_token TEXT")});
    // Nothing in this method creates drive_outbox, and altering an absent table would fail, so it
    // is extended only where it exists.
    if (db.tableExists(QStringLiteral("drive_outbox")))
        SyncSchema::addColumnsIfMissing(db, QStringLiteral("drive_outbox"),
                                        {QStringLiteral("payload_hash TEXT"),
                                         QStringLiteral("bootstrap_tenant_namespace TEXT"),
                                         QStringLiteral("bootstrap_owner_token TEXT")});
    db.execute(SyncSchema::syncAppliedEventsTable());
    SyncSchema::addColumnsIfMissing(db, QStringLiteral("sync_applied_events"),
                                    {QStringLiteral("action TEXT"), QStringLiteral("payload_hash TEXT")});
    db.execute(SyncSchema::patientErasureBarriersTable());
    db.execute(SyncApplyLedger::deleteTimesTable());
    db.execute(SyncApplyLedger::localEventsTable());
    db.execute(SyncApplyLedger::localEventsIndex());
    SyncQuarantineSchema::installOrRebuild(db, tenantNamespace);

    db.execute(kSegmentCheckpoints);
    db.execute(kScanOutcomes);
    db.execute(kMediaRecoveryQueue);
    // SQLite has no ADD COLUMN IF NOT EXISTS, and adding a column twice is an error, so the
    // queue's real columns are read first.
    bool hasHash = false, hasGeneration = false;
    for (const auto& c : db.tableInfo(QStringLiteral("sync_media_recovery_queue"))) {
        hasHash = hasHash || c.name == QStringLiteral("expected_content_hash");
        hasGeneration = hasGeneration || c.name == QStringLiteral("request_generation");
    }
    if (!hasHash)
        db.execute(QStringLiteral("ALTER TABLE sync_media_recovery_queue ADD COLUMN expected_content_hash TEXT"));
    // Entries queued before the column existed count as generation 0, the same as a new row that
    // names none.
    if (!hasGeneration)
        db.execute(QStringLiteral(
            "ALTER TABLE sync_media_recovery_queue ADD COLUMN request_generation INTEGER NOT NULL DEFAULT 0"));

    SyncSchema::installPatientErasureMediaQueueSchemaV29(db, now());
    // Must follow the creation of patient_erasure_barriers: the bootstrap's trigger install skips
    // a tracked table that does not exist yet, so on a new database an earlier call would leave
    // the barriers without triggers.
    SyncBootstrapSchema::install(db);

    // A quarantine table still in an older shape (kept until the tenant is known) may lack the
    // indexed columns; its indexes come with the rebuild.
    if (SyncQuarantineSchema::isCurrentShape(db)) {
        db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_sync_quarantine_event_id ON sync_quarantine(event_id) "
                                  "WHERE event_id IS NOT NULL"));
        db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_sync_quarantine_retry ON sync_quarantine(status, "
                                  "next_attempt_at)"));
    }
    // With status fixed, the entries whose next attempt is due form one range of this index;
    // created_at orders those due at the same time.
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_sync_media_recovery_pending ON "
                              "sync_media_recovery_queue(status, next_attempt_at, created_at)"));
    // The primary key starts with event_id, so it cannot serve a search by path.
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_sync_media_recovery_path_status ON "
                              "sync_media_recovery_queue(path, status)"));
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_sync_entity_state_last_event ON "
                              "sync_entity_state(last_event_id) WHERE last_event_id IS NOT NULL"));
    // A patient's state is found by its canonical number in any spelling (UPPER(TRIM(entity_id))
    // IN (...)): without this index every inbound patient event read and rewrote its state by
    // scanning every patient's state row.
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_sync_entity_state_canonical_id ON "
                              "sync_entity_state(entity_type, UPPER(TRIM(entity_id)))"));
}
