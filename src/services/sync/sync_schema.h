#pragma once

#include "runtime/instant.h"

#include <QString>
#include <QStringList>
#include <optional>

class Database;
class LocalDbInstallerRegistry;

// The sync event log's tables on the clinic database (the Drive outbox, the hybrid clock, the
// entity state, the apply ledger, the transport sequences, the erasure barriers and media queue,
// the reserved tables), their indexes and guard triggers, and the order in which the sync
// installers run. Every installer is idempotent, runs on the handle it is given (the open's
// transaction, a restore's transaction or the database) and lets any SQL failure reach its
// caller. No installer here drops a table or deletes a row.
class SyncSchema {
public:
    SyncSchema() = delete;

    // The event log tables, then the apply side (SyncApplySchema) with the tenant namespace,
    // then the indexes. Without a tenant namespace an old-shaped quarantine table that holds
    // rows is kept as it is until an install with one (see SyncQuarantineSchema).
    static void installSyncSchemaV27(Database& db, const std::optional<QString>& primaryTenantNamespace);
    // The five transport tables and idx_sync_replay_event as one batch.
    static void installSyncTransportSchemaV28(Database& db);
    // The three patient lookup indexes and the two outbox version indexes.
    static void installSyncPerformanceIndexes(Database& db);
    // The canonical patient number as idx_patients_bootstrap_identity indexes it (with id): a
    // query that orders or seeks by this exact text reads the index instead of sorting.
    static QString indexedPatientIdentity();
    // The three guard triggers of drive_outbox.
    static void installDriveOutboxIdGuards(Database& db);
    // Drops the outbox triggers that forbid rewriting a row's payload, so that the outbox
    // maintenance can rewrite legacy rows; the guards are installed again after it.
    static void dropDriveOutboxPayloadImmutabilityTriggers(Database& db);
    // patient_erasure_media_queue, its added columns, the normalisation of its older rows
    // (PatientErasureMediaQueue::normalizeLegacyRows at now) and then its index.
    static void installPatientErasureMediaQueueSchemaV29(Database& db, Instant now);
    // The two media version columns, each added when missing.
    static void installMediaVersionColumns(Database& db);

    // Adds each definition whose column (the text before the first blank) the table lacks;
    // a name repeated in the list is added once. Names compare exactly, as stored.
    static void addColumnsIfMissing(Database& db, const QString& table, const QStringList& definitions);

    // CREATE TABLE IF NOT EXISTS statements shared by the apply-side installer.
    static const QString& syncClockTable();
    static const QString& syncEntityStateTable();
    static const QString& syncAppliedEventsTable();
    static const QString& patientErasureBarriersTable();

    // Fills the sync slots of the registry with the installers above (and the crypto outbox
    // installer, which the sync tail runs last).
    static void registerInstallers(LocalDbInstallerRegistry& registry);
};
