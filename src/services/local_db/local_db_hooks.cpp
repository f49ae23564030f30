#include "services/local_db/local_db_hooks.h"

#include "services/csv_import/csv_import_active_session_registry.h"
#include "services/csv_import/csv_import_repository.h"
#include "services/outreach/messaging_opt_out_codec.h"

#include "runtime/state_error.h"
#include "services/sync/sync_event_record.h"
#include "services/sync_bootstrap/sqlite_sync_state_bootstrap_factory.h"
#include "storage/database.h"

// Each stand-in is named for what it stands in for, so that a trace or a debugger shows which
// subsystem has not plugged in yet.
namespace {

void bootTraceNotInstalled(const QString&) {}
void openJoinTraceNotInstalled() {}
void migrationStepsNotObserved(const QString&) {}

bool restoreRecoveryNotInstalled(const SecureBuffer&, const QString&, const LocalDbHooks::FactoryProvider&)
{
    // A restore record exists only when the restore wrote one; opening the database under it
    // without the restore's own recovery could open a half-restored clinic.
    throw StateError(QStringLiteral("restore_recovery_unavailable"));
}

bool screeningLegacyIdentityCheckNotInstalled(Database&, const QString&) { return false; }

bool admissionRosterNotInstalled(const std::shared_ptr<Database>&, bool) { return true; }
void admissionRosterForgetNotInstalled() {}
void cloudSyncCachesNotInstalled() {}


QSet<QString> csvImportActiveSessions() { return CsvImportActiveSessionRegistry::snapshot(); }
QStringList csvImportStaleSessionRemoval(Database& db, const QSet<QString>& activeIds, Instant now)
{
    // The open's handle, borrowed for the call.
    return CsvImportRepository(std::shared_ptr<Database>(&db, [](Database*) {})).removeStaleSessions(activeIds, now);
}

void lanSyncNotInstalled(const QList<SyncEventRecord>&) {}
void mediaFilingIntentDrainerNotInstalled() {}
void patientErasureMediaNotInstalled() {}
void consentPdfFilingNotInstalled() {}
void mediaRecoveryNotInstalled() {}
void mediaRecoveryDrainerNotInstalled() {}
void clinicalResourceRegistryNotInstalled() {}

// Without the capability codec a receipt cannot be checked, so none is accepted.
bool capabilityCodecNotInstalledRefuses(const QString&, const QString&) { return false; }
QString messagingSendLogCodecNotInstalled(const QString& value) { return value; }
std::optional<QString> inventoryMigrationPolicyNotInstalled(Database&, const QString&, const JsonObject&)
{
    return std::nullopt;
}

bool hostedBackendNotConfigured() { return false; }
void hostedRegistryNotInstalled(const QString&, const QString&)
{
    throw StateError(QStringLiteral("hosted_registry_unavailable"));
}
bool registryAccountUpdateNotInstalled(const QString&) { return false; }

}  // namespace

LocalDbHooks LocalDbHooks::pendingLaterSubsystems()
{
    LocalDbHooks h;
    h.markBootStage = bootTraceNotInstalled;
    h.joinOpenInFlight = openJoinTraceNotInstalled;
    h.startupMigrationStep = migrationStepsNotObserved;
    h.rollbackPendingRestore = restoreRecoveryNotInstalled;
    h.screeningHasLegacyIdentity = screeningLegacyIdentityCheckNotInstalled;
    h.bindAdmissionAuthorityFloorStore = admissionRosterNotInstalled;
    h.forgetAdmissionAuthority = admissionRosterForgetNotInstalled;
    h.clearCloudSyncLocalWebCaches = cloudSyncCachesNotInstalled;
    h.activeCsvImportSessions = csvImportActiveSessions;
    h.removeStaleCsvImportSessions = csvImportStaleSessionRemoval;
    h.makeSyncStateBootstrapper = &SqliteSyncStateBootstrapFactory::make;
    h.enqueueCommittedSyncEvents = lanSyncNotInstalled;
    h.unbindClinicalMediaFilingIntentDrainer = mediaFilingIntentDrainerNotInstalled;
    h.drainPatientErasureMediaQueue = patientErasureMediaNotInstalled;
    h.armPatientErasureMediaScheduler = patientErasureMediaNotInstalled;
    h.reconcileConsentPdfFilingIntents = consentPdfFilingNotInstalled;
    h.reconcileMissingMediaOnStartup = mediaRecoveryNotInstalled;
    h.sweepMediaRecoveryQueue = mediaRecoveryNotInstalled;
    h.dropMediaRecoveryDrainer = mediaRecoveryDrainerNotInstalled;
    h.clearClinicalResourceHandlerRegistry = clinicalResourceRegistryNotInstalled;
    h.isCanonicalCapabilityReceipt = capabilityCodecNotInstalledRefuses;
    h.canonicalizeMessagingOptOut = [](const QString& value) { return MessagingOptOutCodec::canonicalize(value); };
    h.canonicalizeMessagingSendLog = messagingSendLogCodecNotInstalled;
    h.inventoryMigrationRejection = inventoryMigrationPolicyNotInstalled;
    h.hostedBackendConfigured = hostedBackendNotConfigured;
    h.removeHostedRegistryDevice = hostedRegistryNotInstalled;
    h.updateCurrentDeviceGoogleDriveAccount = registryAccountUpdateNotInstalled;
    return h;
}
