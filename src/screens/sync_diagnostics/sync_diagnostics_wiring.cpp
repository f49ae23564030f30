/*
 * Binds the functions of a SyncDiagnosticsEnvironment to the running services, so that its user
 * calls plain functions and sees plain result structs. forLocalDb sets what the local database can
 * answer, then adds the LAN, registry, Drive and media recovery functions for the parts it was
 * given. A part that is absent leaves its functions empty, and a caller must test for that before
 * calling. The database, Drive and LAN services are captured without ownership and have to outlive
 * every copy of the environment.
 */
#include "screens/sync_diagnostics/sync_diagnostics_wiring.h"

#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/device_setup/registry_cloud_devices.h"
#include "services/drive/google_drive_auth_service.h"
#include "services/drive/google_drive_sync_service.h"
#include "services/lan/p2p_sync_manager.h"
#include "services/local_db/local_db_drive_outbox.h"
#include "services/local_db/local_db_patient_erasure.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_sync_quarantine_views.h"
#include "services/outreach/outreach_lists.h"
#include "services/patients/patient_record_reader.h"
#include "services/patients/patient_records.h"
#include "services/sync/patient_erasure_media_queue.h"
#include "services/sync_bootstrap/local_db_media_recovery.h"
#include "storage/database.h"

namespace {

// The two services are independent: with auth alone, only driveStatus is set; with drive alone,
// everything but driveStatus is. The lambdas hold the raw pointers, so neither service may be
// destroyed while the environment can still be called.
void wireDrive(SyncDiagnosticsEnvironment& env, GoogleDriveAuthService* auth, GoogleDriveSyncService* drive)
{
    if (auth)
        env.driveStatus = [auth] {
            const GoogleDriveAuthStatus status = auth->status();
            SyncDiagnosticsDriveStatus out;
            out.supported = status.supported;
            out.configured = status.configured;
            out.connected = status.connected;
            // A missing account becomes an empty string, so the struct needs no optional for it.
            out.account = status.accountEmail.value_or(QString());
            out.message = status.message;
            return out;
        };
    if (!drive)
        return;
    // Before the Drive parts are installed nothing has flushed: the count is not one to show.
    env.driveSyncServicePending = [drive]() -> std::optional<std::int64_t> {
        // Returning no value keeps "not known yet" apart from a real count of 0.
        if (!drive->isConfigured())
            return std::nullopt;
        return drive->pendingEventCount();
    };
    env.driveLastUploadError = [drive] { return drive->lastUploadError(); };
    env.driveClientState = [drive] {
        const std::optional<GoogleDriveSyncService::ClientState> state = drive->clientState();
        // Throwing keeps a missing client state from being read as a client that is not backing
        // off and has no error.
        if (!state)
            throw SyncDiagnosticsUnavailable();
        SyncDiagnosticsDriveClientState out;
        out.backingOff = state->backingOff;
        out.lastBackoffReason = state->lastBackoffReason;
        out.lastBackoffAt = state->lastBackoffAt;
        out.lastError = state->lastError;
        return out;
    };
    env.forceDriveSync = [drive] {
        const DriveSyncResult result = drive->forceSync();
        SyncDiagnosticsDriveSyncResult out;
        out.scannedFiles = result.scannedFiles;
        out.newEvents = result.newEvents;
        out.appliedEvents = result.appliedEvents;
        out.skippedEvents = result.skippedEvents;
        out.failedEvents = result.failedEvents;
        out.cursor = result.cursor;
        return out;
    };
    env.writeDriveDiagnosticEvent = [drive] {
        // The bound function returns nothing, so an exception is the only way its caller learns
        // that the event was not queued.
        if (!drive->writeDiagnosticEvent())
            throw StateError(QStringLiteral("The diagnostic event was not queued."));
    };
    env.flushPendingDriveEvents = [drive] { return drive->flushPendingEvents(); };
    env.publishDriveSnapshot = [drive] {
        const DriveSnapshotPublishResult result = drive->publishDriveSnapshot();
        SyncDiagnosticsSnapshotResult out;
        out.status = result.status;
        out.parts = result.parts;
        out.uploadedParts = result.uploadedParts;
        out.coveredThrough = result.coveredThrough;
        return out;
    };
}

// Holds the queue weakly, so the environment never keeps it alive. A queue already gone at wiring
// leaves both functions empty; one that goes later makes them throw when called.
void wireMediaRecovery(SyncDiagnosticsEnvironment& env, const std::weak_ptr<LocalDbMediaRecovery>& recovery)
{
    if (recovery.expired())
        return;
    // A queue closed meanwhile is unavailable, never an empty queue or a drain with nothing due.
    env.mediaRecoveryStatusCounts = [recovery] {
        // The locked pointer is kept for the whole call, so the queue cannot be destroyed halfway
        // through the read.
        const auto r = recovery.lock();
        if (!r)
            throw SyncDiagnosticsUnavailable();
        QList<std::pair<QString, std::int64_t>> out;
        const auto counts = r->mediaRecoveryStatusCounts();
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            out.append({it.key(), it.value()});
        return out;
    };
    env.drainMediaRecoveryQueue = [recovery] {
        // As with the counts, the lock lasts until the report is copied, which keeps the queue
        // alive throughout the drain even if its owner lets go meanwhile.
        const auto r = recovery.lock();
        if (!r)
            throw SyncDiagnosticsUnavailable();
        const MediaRecoveryDrainReport report = r->drainMediaRecoveryQueue();
        SyncDiagnosticsMediaDrainReport out;
        out.attempted = report.attempted;
        out.recovered = report.recovered;
        out.retrying = report.retrying;
        out.gaveUp = report.gaveUp;
        out.stoppedEarly = report.stoppedEarly;
        return out;
    };
}

}  // namespace

// The database is captured by reference and most values are read at call time, so later changes
// show without wiring again. The registryConfigured flag is the exception: it is copied here and
// stays as it was.
SyncDiagnosticsEnvironment SyncDiagnosticsWiring::forLocalDb(LocalDbService& db, Parts parts)
{
    SyncDiagnosticsEnvironment env;
    // The quarantine views and the outbox are each shared by several lambdas. The shared pointers
    // keep them alive after this method returns, until the last copy of those lambdas is gone.
    auto views = std::make_shared<LocalDbSyncQuarantineViews>(db);
    auto outbox = std::make_shared<LocalDbDriveOutbox>(db);
    env.setting = [&db](const QString& key) { return db.getSetting(key); };
    env.isAdmin = [&db] { return db.isAdmin(); };
    // Only the exact text "true" counts: a missing setting, "TRUE" or "1" all give false.
    env.isAuthorized = [&db] { return db.getSetting(QStringLiteral("is_authorized")) == QStringLiteral("true"); };
    env.storedDeviceId = [&db]() -> std::optional<QString> {
        const std::optional<QString> stored = db.getSetting(QStringLiteral("device_id"));
        // A blank id such as "   " counts as none, but any other id is returned exactly as stored,
        // with its outer spaces, because trimming is used only for the test.
        if (!stored || TextUtils::trim(*stored).isEmpty())
            return std::nullopt;
        return stored;
    };
    env.databaseOpen = [&db] { return db.database() != nullptr; };
    env.patientCount = [&db] { return std::int64_t(db.patients().reader().getPatientCount()); };
    // Fetches the whole list just to take its size, so the cost grows with the number of patients
    // in it.
    env.fiveStarCount = [&db] { return std::int64_t(db.records().outreachLists().getFiveStarPatients().size()); };
    env.identityCollisions = [&db] { return db.patients().patientIdentityCollisions(); };
    env.allowIdentityCollision = [&db](const QString& chartNumber) { db.patients().allowPatientIdentityCollision(chartNumber); };
    env.fieldOverwrites = [&db] {
        const auto handle = db.database();
        // With no database open, the list is empty, just as when nothing was overwritten;
        // databaseOpen tells the two cases apart.
        return handle ? SyncFieldMerge::overwritten(*handle) : QList<SyncFieldOverwrite>();
    };
    env.inboundQuarantineCount = [views] { return views->getInboundQuarantineCount(); };
    env.listInboundQuarantine = [views] { return views->listInboundQuarantine(); };
    env.clearInboundQuarantine = [views] { return views->clearInboundQuarantine(); };
    env.outboundQuarantineCount = [views] { return views->getDriveOutboxQuarantineCount(); };
    env.listOutboundQuarantine = [views](int limit) { return views->listDriveOutboxQuarantine(limit); };
    env.pendingDriveEventCount = [outbox] { return outbox->getPendingDriveEventCount(); };
    env.parkedDriveEventCount = [outbox] { return outbox->getQuarantinedDriveEventCount(); };
    env.requeueFailedDriveEvents = [outbox] { return outbox->requeueFailedDriveEvents(); };
    env.pushAllRecordsToDriveOutbox = [outbox] { return outbox->pushAllRecordsToDriveOutbox(); };
    // The flag is captured by value because parts is gone once this method returns.
    env.registryConfigured = [configured = parts.registryConfigured] { return configured; };
    env.authorizedDevices = [&db] {
        QList<JsonObject> out;
        const auto handle = db.database();
        // No open database gives an empty list instead of an exception, the same result as an
        // empty table.
        if (!handle)
            return out;
        for (const SqlRow& row :
             handle->query(QStringLiteral("SELECT device_id, name, status FROM authorized_devices ORDER BY rowid"), {})) {
            JsonObject device;
            for (const QString& column : {QStringLiteral("device_id"), QStringLiteral("name"), QStringLiteral("status")}) {
                const SqlValue& v = row.value(column);
                // Each column ends up as text or JSON null: a stored integer 42 becomes "42", so
                // readers need not handle numbers, and a null stays distinct from an empty string.
                device.insert(column, v.isNull() ? JsonValue() : JsonValue(v.type() == SqlValue::Type::Integer ? QString::number(v.integer()) : v.toText()));
            }
            out << device;
        }
        return out;
    };
    // Without a LAN manager both functions stay empty, so a missing LAN part does not look like
    // zero connected peers.
    if (P2PSyncManager* lan = parts.lan) {
        env.connectedPeerCount = [lan] { return lan->connectedPeerCount(); };
        env.triggerDiscovery = [lan] { lan->triggerDiscovery(); };
    }
    // An unavailable reading (no database, a failed read) comes back not loaded.
    env.erasureMediaQueueHealth = [&db] {
        const PatientErasureMediaQueueHealth health = db.patientErasureMediaQueueHealth();
        SyncDiagnosticsErasureHealth out;
        out.loaded = health.available;
        out.pending = health.pending;
        out.blocked = health.blocked;
        // Flattens the per-code map into pairs, so that readers of the result do not depend on the
        // service's container.
        for (auto it = health.perCode.cbegin(); it != health.perCode.cend(); ++it)
            out.reasons.append({it.key(), it.value()});
        return out;
    };
    // Captures the shared pointer itself, so the registry client lives as long as this function
    // does, unlike the raw Drive and LAN pointers.
    if (const std::shared_ptr<RegistryCloudDevices> cloud = parts.cloudDevices)
        env.fetchCloudAuthorizedDevices = [cloud](const QString& code) { return cloud->fetchCloudAuthorizedDevices(code); };
    // Both calls set only functions not assigned above, so their order does not matter.
    wireDrive(env, parts.driveAuth, parts.drive);
    wireMediaRecovery(env, parts.mediaRecovery);
    return env;
}
