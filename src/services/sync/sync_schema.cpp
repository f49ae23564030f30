/*
 * Builds and upgrades the sync tables of the clinic database, with their indexes and triggers.
 * Tables are created only when absent, then columns that an older table lacks are added, and the
 * indexes naming those columns come last; that order has to hold inside each installer.
 * registerInstallers binds most installers to registry slots, so they run when the registry's user
 * calls for them. The outbox triggers work as a pair of steps: one installer drops the payload
 * guard so that rows can be rewritten, and another puts it back.
 */
#include "services/sync/sync_schema.h"

#include "runtime/format_error.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/security/crypto_outbox_schema.h"
#include "services/sync/patient_erasure_media_queue.h"
#include "services/sync/sync_apply_schema.h"
#include "services/sync/sync_drive_watermark.h"
#include "services/sync/sync_exact_history.h"
#include "services/sync/sync_field_merge.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync/sync_quarantine_schema.h"
#include "runtime/json_value.h"
#include "storage/database.h"
#include "storage/sql_batch.h"

#include <QSet>

namespace {

// Holds only the base columns; the rest come from kDriveOutboxColumns, so a new table and an older
// one end up with the same set.
const QString kDriveOutbox = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS drive_outbox (id TEXT PRIMARY KEY, action TEXT NOT NULL, entity_type TEXT NOT NULL, "
    "entity_id TEXT NOT NULL, payload TEXT NOT NULL, created_at TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending')");

// Each entry must begin with the column name, which addColumnsIfMissing cuts out. SQLite refuses
// to add a NOT NULL column without a non-null default, hence the DEFAULT 0 on attempt_count.
const QStringList kDriveOutboxColumns = {
    QStringLiteral("version TEXT"),
    QStringLiteral("source_device_id TEXT"),
    QStringLiteral("payload_hash TEXT"),
    QStringLiteral("bootstrap_owner_token TEXT"),
    QStringLiteral("attempt_count INTEGER NOT NULL DEFAULT 0"),
    QStringLiteral("last_attempt_at TEXT"),
    QStringLiteral("last_error_code TEXT"),
};

const QString kSyncClock = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS sync_clock (device_id TEXT PRIMARY KEY, physical_micros INTEGER NOT NULL, "
    "logical INTEGER NOT NULL DEFAULT 0)");

// One row per entity, live or tombstone. The two bootstrap columns are also added separately by
// installSyncSchemaV27, because CREATE TABLE IF NOT EXISTS leaves an older table unchanged.
const QString kSyncEntityState = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS sync_entity_state (entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, "
    "version TEXT NOT NULL, is_tombstone INTEGER NOT NULL DEFAULT 0 CHECK (is_tombstone IN (0, 1)), "
    "last_event_id TEXT, payload_hash TEXT, updated_at TEXT NOT NULL, bootstrap_tenant_namespace TEXT, "
    "bootstrap_owner_token TEXT, PRIMARY KEY (entity_type, entity_id))");

const QString kSyncAppliedEvents = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS sync_applied_events (event_id TEXT PRIMARY KEY, entity_type TEXT NOT NULL, "
    "entity_id TEXT NOT NULL, version TEXT NOT NULL, outcome TEXT NOT NULL, applied_at TEXT NOT NULL, action TEXT, "
    "payload_hash TEXT)");

// The check admits a single fixed-width form such as 2024-01-02T03:04:05.678901Z, which is 27
// characters, so comparing the texts also compares the times. An erasure time without six
// fractional digits is refused on insert.
const QString kPatientErasureBarriers = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS patient_erasure_barriers (tenant_namespace TEXT NOT NULL, patient_id TEXT NOT NULL, "
    "erased_at TEXT NOT NULL CHECK (length(erased_at) = 27 AND erased_at GLOB "
    "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z'), "
    "version TEXT NOT NULL, source_device_id TEXT NOT NULL, event_id TEXT NOT NULL, "
    "PRIMARY KEY (tenant_namespace, patient_id))");

const QString kSyncWanReplay = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS sync_wan_replay (replay_id TEXT PRIMARY KEY, event_id TEXT, "
    "protocol_version INTEGER NOT NULL, sent_at TEXT NOT NULL, expires_at TEXT NOT NULL, created_at TEXT NOT NULL)");

const QString kMediaBackupQueue = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS media_backup_queue (id TEXT PRIMARY KEY, spool_path TEXT NOT NULL, "
    "checksum TEXT NOT NULL, remote_key TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', "
    "retry_count INTEGER NOT NULL DEFAULT 0, next_attempt_at TEXT NOT NULL, last_attempt_at TEXT, "
    "last_error_code TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");

const QString kSyncHealth = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS sync_health (subsystem TEXT PRIMARY KEY, last_attempt_at TEXT, last_success_at TEXT, "
    "last_failure_at TEXT, last_error_code TEXT, last_duration_ms INTEGER, oldest_pending_at TEXT, "
    "pending_count INTEGER NOT NULL DEFAULT 0, quarantine_count INTEGER NOT NULL DEFAULT 0, "
    "media_pending_count INTEGER NOT NULL DEFAULT 0, replay_reject_count INTEGER NOT NULL DEFAULT 0, "
    "authorization_block_count INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL)");

// These run after the tables exist and after last_attempt_at has been added to the outbox. The
// unique index covers only rows with an event id: two replays of one event collide, while rows
// without an event id are unlimited.
const QStringList kEventLogIndexes = {
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_drive_outbox_pending ON drive_outbox(status, last_attempt_at, created_at)"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_media_backup_queue_pending ON media_backup_queue(status, next_attempt_at, "
                   "created_at)"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_sync_wan_replay_expiry ON sync_wan_replay(expires_at)"),
    QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS idx_sync_wan_replay_event ON sync_wan_replay(event_id) "
                   "WHERE event_id IS NOT NULL"),
};

// Each upper bound is 2^53 − 1. Sequences start at 1, while the logical counter and the high water
// may be 0, before anything was seen. The unique keys work both ways: an event id holds one
// sequence per clinic, and a device's sequence belongs to one event. The index on
// sync_replay_out_of_order has to stay behind its table in the list.
const QStringList kTransportSchema = {
    QStringLiteral("CREATE TABLE IF NOT EXISTS sync_local_sequences (clinic_id TEXT NOT NULL, device_id TEXT NOT NULL, "
                   "next_sequence INTEGER NOT NULL CHECK(next_sequence BETWEEN 1 AND 9007199254740991), "
                   "PRIMARY KEY (clinic_id, device_id))"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS sync_logical_clock (clinic_id TEXT NOT NULL PRIMARY KEY, "
                   "observed_logical_counter INTEGER NOT NULL CHECK(observed_logical_counter BETWEEN 0 AND "
                   "9007199254740991))"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS sync_replay_high_water (clinic_id TEXT NOT NULL, source_device_id TEXT "
                   "NOT NULL, high_water_sequence INTEGER NOT NULL CHECK(high_water_sequence BETWEEN 0 AND "
                   "9007199254740991), PRIMARY KEY (clinic_id, source_device_id))"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS sync_replay_out_of_order (clinic_id TEXT NOT NULL, source_device_id TEXT "
                   "NOT NULL, sequence INTEGER NOT NULL CHECK(sequence BETWEEN 1 AND 9007199254740991), event_id TEXT "
                   "NOT NULL, state TEXT NOT NULL CHECK(state IN ('reserved', 'accepted')), PRIMARY KEY (clinic_id, "
                   "source_device_id, sequence), UNIQUE (clinic_id, event_id))"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_sync_replay_event ON sync_replay_out_of_order(clinic_id, event_id)"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS sync_event_identities (clinic_id TEXT NOT NULL, event_id TEXT NOT NULL, "
                   "source_device_id TEXT NOT NULL, sequence INTEGER NOT NULL CHECK(sequence BETWEEN 1 AND "
                   "9007199254740991), disposition TEXT NOT NULL CHECK(disposition IN ('applied', 'stale', "
                   "'quarantined', 'rejected', 'batchRoot')), PRIMARY KEY (clinic_id, event_id), UNIQUE (clinic_id, "
                   "source_device_id, sequence))"),
};

// The nine exact envelope fields of an outbox row, compared with IS NOT so that a NULL
// becoming a value (or the reverse) counts as a change.
const char* const kExactOutboxFields[] = {"id",      "action",           "entity_type",  "entity_id", "payload",
                                          "created_at", "version", "source_device_id", "payload_hash"};

// Builds the trigger from one field list, so the watched columns and the comparison cannot drift
// apart. For id it yields "NEW.id IS NOT OLD.id", joined to the others with OR. An update that
// sets a field to its present value passes, and status, attempt and error columns are not watched,
// so delivery progress can still be recorded.
QString exactFieldsTrigger()
{
    QStringList changed;
    QStringList columns;
    for (const char* c : kExactOutboxFields) {
        changed.append(QStringLiteral("NEW.%1 IS NOT OLD.%1").arg(QLatin1String(c)));
        columns.append(QLatin1String(c));
    }
    return QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_drive_outbox_exact_fields_immutable BEFORE UPDATE OF %1 "
                          "ON drive_outbox WHEN %2 BEGIN SELECT RAISE(ABORT, 'drive_outbox exact envelope fields are "
                          "immutable'); END")
        .arg(columns.join(QStringLiteral(", ")), changed.join(QStringLiteral(" OR ")));
}

// The key allows one row per tenant, erasure event and path. The four remote columns can be NULL
// and are also added to older tables by the V29 installer.
const QString kPatientErasureMediaQueue = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS patient_erasure_media_queue (tenant_namespace TEXT NOT NULL, event_id TEXT NOT NULL, "
    "path TEXT NOT NULL, patient_id TEXT NOT NULL, doc_type TEXT NOT NULL, remote_current_locator TEXT, "
    "remote_google_issuer TEXT, remote_google_subject TEXT, remote_google_binding_generation INTEGER, "
    "status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('pending', 'blocked')), "
    "attempt_count INTEGER NOT NULL DEFAULT 0 CHECK(attempt_count >= 0), next_attempt_at TEXT NOT NULL, "
    "last_attempt_at TEXT, last_error_code TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
    "PRIMARY KEY (tenant_namespace, event_id, path))");

// The canonical chart number of a column: trimmed and upper-cased, "P" before a run of digits.
QString canonicalNumberOf(const QString& column)
{
    // Worked through: ' 12 ' and 'p12' both become 'P12', '0012' becomes 'P0012' with its zeros
    // kept, and '12a' becomes '12A' because a non-digit rules out the prefix. Empty text stays
    // empty since the first pattern needs a digit, and NULL stays NULL.
    const QString u = QStringLiteral("UPPER(TRIM(%1))").arg(column);
    return QStringLiteral("CASE WHEN %1 GLOB '[0-9]*' AND %1 NOT GLOB '*[^0-9]*' THEN 'P' || %1 ELSE %1 END").arg(u);
}

}  // namespace

// These four return references to constants built during static initialisation, so they must not
// be called from another source file's static initialiser, which may run earlier.
const QString& SyncSchema::syncClockTable() { return kSyncClock; }
const QString& SyncSchema::syncEntityStateTable() { return kSyncEntityState; }
const QString& SyncSchema::syncAppliedEventsTable() { return kSyncAppliedEvents; }
const QString& SyncSchema::patientErasureBarriersTable() { return kPatientErasureBarriers; }

// The table must already exist, as ALTER TABLE fails on a missing one. Table name and definitions
// are joined into the SQL unquoted, since identifiers cannot be bound, so pass only fixed text
// from the code. SQLite ignores case in column names but this comparison does not: a definition
// spelled with other capitals would be tried and fail as a duplicate column.
void SyncSchema::addColumnsIfMissing(Database& db, const QString& table, const QStringList& definitions)
{
    QSet<QString> names;
    for (const auto& column : db.tableInfo(table))
        names.insert(column.name);
    for (const QString& definition : definitions) {
        // "attempt_count INTEGER NOT NULL DEFAULT 0" gives "attempt_count"; a blank definition
        // gives an empty name and is skipped.
        const QString name = definition.trimmed().section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
        if (name.isEmpty() || names.contains(name))
            continue;
        db.execute(QStringLiteral("ALTER TABLE ") + table + QStringLiteral(" ADD COLUMN ") + definition);
        names.insert(name);
    }
}

// Needs the patients table to exist, because the performance indexes at the end are built on it
// and nothing here creates it.
void SyncSchema::installSyncSchemaV27(Database& db, const std::optional<QString>& primaryTenantNamespace)
{
    // The Drive media index, its legacy journal and the local media publication table belong to
    // the Drive and media subsystems, which install them in their own slots.
    db.execute(kDriveOutbox);
    // Has to come before the index steps, which name last_attempt_at, version and
    // source_device_id; on an older outbox they would fail with an unknown column.
    addColumnsIfMissing(db, QStringLiteral("drive_outbox"), kDriveOutboxColumns);
    db.execute(kSyncClock);
    db.execute(kSyncEntityState);
    addColumnsIfMissing(db, QStringLiteral("sync_entity_state"),
                        {QStringLiteral("bootstrap_tenant_namespace TEXT"), QStringLiteral("bootstrap_owner_token TEXT")});
    db.execute(kSyncAppliedEvents);
    db.execute(kPatientErasureBarriers);
    // createTable expects the table to be absent. One that exists, perhaps in an older shape, is
    // not touched at this step.
    if (!db.tableExists(QStringLiteral("sync_quarantine")))
        SyncQuarantineSchema::createTable(db);
    db.execute(kSyncWanReplay);
    db.execute(kMediaBackupQueue);
    db.execute(kSyncHealth);
    SyncApplySchema::install(db, primaryTenantNamespace);
    for (const QString& sql : kEventLogIndexes)
        db.execute(sql);
    installSyncPerformanceIndexes(db);
}

void SyncSchema::installSyncTransportSchemaV28(Database& db)
{
    SqlBatch batch;
    for (const QString& sql : kTransportSchema)
        batch.execute(sql);
    db.batch(batch);
}

// SQLite uses an expression index only when the query holds the same expression, so this text and
// the bootstrap identity index are both built by canonicalNumberOf. Changing that function changes
// the queries at once, but an index that exists keeps its old expression until it is dropped.
QString SyncSchema::indexedPatientIdentity() { return canonicalNumberOf(QStringLiteral("patient_number")); }

void SyncSchema::installSyncPerformanceIndexes(Database& db)
{
    // A patients table without an id column gets patient_number as the second key of the bootstrap
    // identity index; naming a missing column would make CREATE INDEX fail.
    bool hasId = false;
    for (const auto& column : db.tableInfo(QStringLiteral("patients")))
        hasId = hasId || column.name == QStringLiteral("id");
    // Indexes the trimmed, upper-cased number without the "P" rule, so '12' and 'P12' are
    // different keys here though equal in the bootstrap identity index.
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_patients_canonical_number ON patients(UPPER(TRIM(patient_number)))"));
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_patients_mobile_name ON patients(mobile_number, patient_name)"));
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_patients_bootstrap_identity ON patients(%1, %2)")
                   .arg(canonicalNumberOf(QStringLiteral("patient_number")),
                        hasId ? QStringLiteral("id") : QStringLiteral("patient_number")));
    // This index and the next hold the same pair in opposite order, one for seeking by version and
    // one by source device. Both are partial, so a query can use them only if its conditions rule
    // out NULL in both columns.
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_drive_outbox_version_source ON drive_outbox(version, "
                              "source_device_id) WHERE version IS NOT NULL AND source_device_id IS NOT NULL"));
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_drive_outbox_source_version ON drive_outbox(source_device_id, "
                              "version) WHERE source_device_id IS NOT NULL AND version IS NOT NULL"));
    // The set-up's owner of each entity state: every local write asks for the owners in turn,
    // and a set-up clinic's states all carry one. The event id ends the key: the set-up's
    // completion and discard look a state up by owner and event for every outbox row, and an
    // index of the owner alone (the same for every state) answered each lookup with a walk of
    // the whole clinic.
    db.execute(QStringLiteral("DROP INDEX IF EXISTS idx_sync_entity_state_bootstrap_owner"));
    // An equality on bootstrap_tenant_namespace is enough to satisfy the partial condition; a
    // query that leaves the tenant out cannot use this index.
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_sync_entity_state_bootstrap_owner_event ON sync_entity_state("
                              "bootstrap_tenant_namespace, bootstrap_owner_token, last_event_id) WHERE "
                              "bootstrap_tenant_namespace IS NOT NULL"));
}

// SQLite lets a TEXT PRIMARY KEY hold NULL, and several such rows at once, so the first two
// triggers enforce what the table definition does not. ABORT undoes the offending statement and
// leaves the surrounding transaction open.
void SyncSchema::installDriveOutboxIdGuards(Database& db)
{
    db.execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_drive_outbox_id_required_insert BEFORE INSERT ON "
                              "drive_outbox WHEN NEW.id IS NULL BEGIN SELECT RAISE(ABORT, 'drive_outbox.id must not be "
                              "NULL'); END"));
    db.execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_drive_outbox_id_required_update BEFORE UPDATE OF id ON "
                              "drive_outbox WHEN NEW.id IS NULL BEGIN SELECT RAISE(ABORT, 'drive_outbox.id must not be "
                              "NULL'); END"));
    // Since the trigger is created only when absent, a changed field list reaches an existing
    // database only after the old trigger has been dropped.
    db.execute(exactFieldsTrigger());
}

// The two NULL-id guards are not listed, so they stay in force while rows are rewritten. Until
// installDriveOutboxIdGuards runs again, nothing in the schema stops an update of the envelope
// fields.
void SyncSchema::dropDriveOutboxPayloadImmutabilityTriggers(Database& db)
{
    for (const char* name : {"trg_drive_outbox_exact_fields_immutable", "trg_drive_outbox_v2_immutable",
                             "trg_drive_outbox_v2_sealed_immutable"})
        db.execute(QStringLiteral("DROP TRIGGER IF EXISTS ") + QLatin1String(name));
}

// The columns are added before the old rows are normalised, so that step finds the full table.
// Rows that predate them hold NULL there.
void SyncSchema::installPatientErasureMediaQueueSchemaV29(Database& db, Instant now)
{
    db.execute(kPatientErasureMediaQueue);
    addColumnsIfMissing(db, QStringLiteral("patient_erasure_media_queue"),
                        {QStringLiteral("remote_current_locator TEXT"), QStringLiteral("remote_google_issuer TEXT"),
                         QStringLiteral("remote_google_subject TEXT"),
                         QStringLiteral("remote_google_binding_generation INTEGER")});
    // Older builds wrote times in other forms and rows the queue's rules now refuse; they are
    // made canonical or held back for a person before the due index orders them.
    PatientErasureMediaQueue::normalizeLegacyRows(db, now);
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_patient_erasure_media_due ON "
                              "patient_erasure_media_queue(status, next_attempt_at, created_at)"));
}

// Both tables must exist already. The columns have no default, so existing rows read NULL until a
// hash is stored.
void SyncSchema::installMediaVersionColumns(Database& db)
{
    const std::pair<const char*, const char*> pairs[] = {{"patients", "profile_photo_content_hash"},
                                                        {"local_documents", "media_content_hash"}};
    for (const auto& [table, column] : pairs) {
        bool present = false;
        for (const auto& info : db.tableInfo(QLatin1String(table)))
            present = present || info.name == QLatin1String(column);
        if (!present)
            db.execute(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 TEXT").arg(QLatin1String(table), QLatin1String(column)));
    }
}

// Each lambda fits an installer to the registry's common signature; only the V27 one uses the
// context, for the tenant namespace.
void SyncSchema::registerInstallers(LocalDbInstallerRegistry& registry)
{
    using Slot = LocalDbInstallerSlot;
    registry.install(Slot::syncSchemaV27, [](Database& db, const LocalDbInstallerRegistry::Context& context) {
        installSyncSchemaV27(db, context.primaryTenantNamespace);
    });
    // This slot has to run before driveOutboxIdGuards. In the reverse order the payload trigger
    // would be dropped just after it was installed, leaving the outbox unguarded.
    registry.install(Slot::dropDriveOutboxPayloadImmutabilityTriggers,
                     [](Database& db, const auto&) { dropDriveOutboxPayloadImmutabilityTriggers(db); });
    registry.install(Slot::driveOutboxIdGuards, [](Database& db, const auto&) { installDriveOutboxIdGuards(db); });
    registry.install(Slot::syncTransportSchemaV28, [](Database& db, const auto&) { installSyncTransportSchemaV28(db); });
    registry.install(Slot::mediaVersionColumns, [](Database& db, const auto&) { installMediaVersionColumns(db); });
    // One slot carries three installers, run in this order; an exception from one keeps the later
    // ones from running.
    registry.install(Slot::syncDriveWatermark, [](Database& db, const auto&) {
        SyncDriveWatermark::install(db);
        SyncExactHistory::install(db);
        SyncFieldMerge::install(db);
    });
    registry.install(Slot::cryptoOutboxSchemaV28, [](Database& db, const auto&) { installCryptoOutboxSchemaV28(db); });
}
