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

// Throws instead of answering false, because false would tell the caller that nothing was rolled
// back and let it carry on.
bool restoreRecoveryNotInstalled(const SecureBuffer&, const QString&, const LocalDbHooks::FactoryProvider&)
{
    // A restore record exists only when the restore wrote one; opening the database under it
    // without the restore's own recovery could open a half-restored clinic.
    throw StateError(QStringLiteral("restore_recovery_unavailable"));
}

// False means that no legacy identity was found.
bool screeningLegacyIdentityCheckNotInstalled(Database&, const QString&) { return false; }

// True means that the roster does not refuse; false would be read as a refusal.
bool admissionRosterNotInstalled(const std::shared_ptr<Database>&, bool) { return true; }
void admissionRosterForgetNotInstalled() {}
void cloudSyncCachesNotInstalled() {}


QSet<QString> csvImportActiveSessions() { return CsvImportActiveSessionRegistry::snapshot(); }
// The empty deleter matters: without it the temporary shared pointer would delete a database that
// the caller still owns.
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
// Returns the text unchanged and never raises the FormatError that a real codec uses for invalid
// input.
QString messagingSendLogCodecNotInstalled(const QString& value) { return value; }
// No value means no rejection, so a shared-setting write is not held back by this hook.
std::optional<QString> inventoryMigrationPolicyNotInstalled(Database&, const QString&, const JsonObject&)
{
    return std::nullopt;
}

bool hostedBackendNotConfigured() { return false; }
// The hook promises to throw on failure. Returning quietly would make the caller believe that the
// device's row had been deleted.
void hostedRegistryNotInstalled(const QString&, const QString&)
{
    throw StateError(QStringLiteral("hosted_registry_unavailable"));
}
bool registryAccountUpdateNotInstalled(const QString&) { return false; }

}  // namespace

// Every hook gets a callable here, so the service can call any of them without first testing for
// an empty function, as long as later configuration does not empty one.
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
    // The real factory is the default, so the report below tests this hook only for being empty.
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

namespace {

template <typename Signature, typename Function>
void listIfStandIn(QStringList& out, const char* name, const std::function<Signature>& hook, Function* standIn)
{
    // target answers null unless the hook stores exactly this kind of function pointer, so a
    // lambda or other callable counts as plugged in. A different function of the same type gives a
    // pointer, and the address comparison then tells it apart.
    Function* const* target = hook.template target<Function*>();
    if (!hook || (target && *target == standIn))
        out.append(QString::fromLatin1(name));
}

}  // namespace

QStringList LocalDbHooks::standInsIn(const LocalDbHooks& h)
{
    QStringList out;
// The hook's name is turned into text by the preprocessor, so the reported name cannot drift from
// the member: markBootStage is compared through h.markBootStage and listed as "markBootStage".
#define HALVYRA_STAND_IN(hook, standIn) listIfStandIn(out, #hook, h.hook, &standIn)
    HALVYRA_STAND_IN(markBootStage, bootTraceNotInstalled);
    HALVYRA_STAND_IN(joinOpenInFlight, openJoinTraceNotInstalled);
    HALVYRA_STAND_IN(startupMigrationStep, migrationStepsNotObserved);
    HALVYRA_STAND_IN(rollbackPendingRestore, restoreRecoveryNotInstalled);
    HALVYRA_STAND_IN(screeningHasLegacyIdentity, screeningLegacyIdentityCheckNotInstalled);
    HALVYRA_STAND_IN(bindAdmissionAuthorityFloorStore, admissionRosterNotInstalled);
    HALVYRA_STAND_IN(forgetAdmissionAuthority, admissionRosterForgetNotInstalled);
    HALVYRA_STAND_IN(clearCloudSyncLocalWebCaches, cloudSyncCachesNotInstalled);
    HALVYRA_STAND_IN(enqueueCommittedSyncEvents, lanSyncNotInstalled);
    HALVYRA_STAND_IN(unbindClinicalMediaFilingIntentDrainer, mediaFilingIntentDrainerNotInstalled);
    HALVYRA_STAND_IN(drainPatientErasureMediaQueue, patientErasureMediaNotInstalled);
    HALVYRA_STAND_IN(armPatientErasureMediaScheduler, patientErasureMediaNotInstalled);
    HALVYRA_STAND_IN(reconcileConsentPdfFilingIntents, consentPdfFilingNotInstalled);
    HALVYRA_STAND_IN(reconcileMissingMediaOnStartup, mediaRecoveryNotInstalled);
    HALVYRA_STAND_IN(sweepMediaRecoveryQueue, mediaRecoveryNotInstalled);
    HALVYRA_STAND_IN(dropMediaRecoveryDrainer, mediaRecoveryDrainerNotInstalled);
    HALVYRA_STAND_IN(clearClinicalResourceHandlerRegistry, clinicalResourceRegistryNotInstalled);
    HALVYRA_STAND_IN(isCanonicalCapabilityReceipt, capabilityCodecNotInstalledRefuses);
    HALVYRA_STAND_IN(canonicalizeMessagingSendLog, messagingSendLogCodecNotInstalled);
    HALVYRA_STAND_IN(inventoryMigrationRejection, inventoryMigrationPolicyNotInstalled);
    HALVYRA_STAND_IN(hostedBackendConfigured, hostedBackendNotConfigured);
    HALVYRA_STAND_IN(removeHostedRegistryDevice, hostedRegistryNotInstalled);
    HALVYRA_STAND_IN(updateCurrentDeviceGoogleDriveAccount, registryAccountUpdateNotInstalled);
#undef HALVYRA_STAND_IN
    // The owners' own defaults: listed only when a hook was emptied.
    for (const auto& [name, set] : {std::pair{"activeCsvImportSessions", bool(h.activeCsvImportSessions)},
                                    std::pair{"removeStaleCsvImportSessions", bool(h.removeStaleCsvImportSessions)},
                                    std::pair{"makeSyncStateBootstrapper", bool(h.makeSyncStateBootstrapper)},
                                    std::pair{"canonicalizeMessagingOptOut", bool(h.canonicalizeMessagingOptOut)}})
        if (!set)
            out.append(QString::fromLatin1(name));
    return out;
}
