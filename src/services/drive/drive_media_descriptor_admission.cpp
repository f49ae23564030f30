/*
 * Admits media descriptors found on Drive into the local index and reads them back for a restore.
 * admit() takes them from a full scan or from the files already observed and passes each one to
 * importAuthenticatedDescriptor(), which imports it inside the patient erasure's queue mutation
 * and the path's remote mutation. An AdmissionScope pins the database, lifecycle, lease generation
 * and binding for one import or one read, and is checked again between the steps.
 */
#include "services/drive/drive_media_descriptor_admission.h"

#include "services/drive/drive_media_descriptor_reader.h"
#include "services/drive/drive_media_index.h"
#include "services/drive/media_backup_locator.h"
#include "services/drive/remote_media_locator_reconciliation.h"
#include "services/local_db/local_db_patient_erasure.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/local_db/sync_bootstrap_lifecycle.h"
#include "services/media/clinical_media_store.h"
#include "services/media/media_publication_decisions.h"
#include "services/media/media_recovery_enqueue_denied.h"
#include "services/media/provider_signature_path.h"
#include "services/sync_bootstrap/local_db_media_recovery.h"
#include "services/storage_path_manager.h"
#include "services/transport/clinical_transport_authorization.h"
#include "storage/database.h"
#include "utils/identifier_validators.h"

namespace {
// Two kinds of failure leave here: a generation that is no longer current fails in ensureCurrent,
// a missing or different binding raises MediaRecoveryEnqueueDenied.
void requireBinding(const ClinicalTransportAuthorization& lease, std::uint64_t generation,
                    const ClinicalDriveBindingIdentity& binding)
{
    lease.ensureCurrent(generation);
    const std::optional<ClinicalDriveBindingIdentity> held = lease.driveBindingIdentity();
    if (!held || !held->matches(binding))
        throw MediaRecoveryEnqueueDenied();
}

// An id listed as it stands is accepted without deriving anything; otherwise one matching
// fingerprint is enough.
bool tenantAccepted(const SyncBootstrapLifecycle& lifecycle, const QString& clinicId)
{
    const QStringList& tenants = lifecycle.acceptedTenantNamespaces();
    if (tenants.contains(clinicId))
        return true;
    // A clinic id out of form fails here with the derivation's FormatError.
    for (const QString& ns : IdentifierValidators::strictRegistryTenantIdentityForClinic(clinicId).allFingerprints())
        if (tenants.contains(ns))
            return true;
    return false;
}

// What a descriptor is read or admitted under: the lease's generation, the database and the sync
// lifecycle as they were when it began, and the Drive binding. Any of them moving refuses.
struct AdmissionScope {
    // The order of the members matters: `db`, `lifecycle` and `generation` are initialised from
    // `store` and `lease` above them. The references must outlive the scope. A null database or
    // lifecycle is kept here and refused by the first ensure().
    LocalDbService& store;
    ClinicalTransportAuthorization& lease;
    const ClinicalDriveBindingIdentity& binding;
    const std::shared_ptr<Database> db = store.database();
    const std::shared_ptr<const SyncBootstrapLifecycle> lifecycle = store.syncLifecycle().current();
    const std::uint64_t generation = lease.requireCurrent();

    void ensure() const
    {
        lease.ensureCurrent(generation);
        // Compares identity, not content: a reopened database counts as moved even if it holds the
        // same rows. The scope's shared pointers keep the old objects alive, so a new one cannot
        // turn up at the same address and pass for the old.
        if (!db || !lifecycle || store.database() != db || store.syncLifecycle().current() != lifecycle)
            throw MediaRecoveryEnqueueDenied();
        requireBinding(lease, generation, binding);
    }
    // Checked first, then the clinic id against the tenants the lifecycle accepts.
    void requireTenant(const QString& clinicId) const
    {
        // Has to come first, since it also proves `lifecycle` non-null before the next line
        // dereferences it.
        ensure();
        if (!tenantAccepted(*lifecycle, clinicId))
            throw MediaRecoveryEnqueueDenied();
    }
    // The index's own re-check between its steps.
    std::function<bool()> currency() const
    {
        // Captures the scope by pointer, so the callback must not be kept beyond the scope's life.
        // It reports a change by throwing and never returns false.
        return [this] {
            ensure();
            return true;
        };
    }
};
}  // namespace

void DriveMediaDescriptorAdmission::importAuthenticatedDescriptor(LocalDbService& store,
                                                                  ClinicalTransportAuthorization& lease,
                                                                  const QString& clinicId,
                                                                  const DriveMediaDescriptor& descriptor,
                                                                  const ClinicalDriveBindingIdentity& binding)
{
    // Entered before the scope is pinned and, being declared first, released last, so the queue
    // mutation covers the whole import.
    const std::unique_ptr<LocalDbPatientErasure::Lease> queue = store.patientErasure().enterQueueMutation();
    const AdmissionScope scope{store, lease, binding};
    const auto ensure = [&scope] { scope.ensure(); };
    scope.requireTenant(clinicId);
    const QString path = descriptor.relativePath;
    ClinicalMediaStore::withRemoteMutation(path, [&] {
        ensure();
        // The keys and the clinic code are read between two checks, so that both come from the
        // pinned database and not from one that replaced it midway.
        const QStringList keys = store.getClinicalMediaStorageKeys();
        const QString code = store.getSetting(QStringLiteral("clinic_code")).value_or(QString()).trimmed();
        ensure();
        // The code is needed for the locator that is reconciled below. It is required for
        // signature images too, although they skip that step.
        if (code.isEmpty())
            throw MediaRecoveryEnqueueDenied();
        // A provider's signature image names its content in its path: only that content, and
        // only while the path may be published here.
        const std::optional<ProviderSignaturePath> signature = ProviderSignaturePath::tryParse(path);
        bool acceptable = false;
        // Three kinds of path are admitted: a signature image whose descriptor hash equals the one
        // in its path and whose publication is allowed; a managed path whose storage key this
        // store lists; and a legacy profile photo path that yields a patient id. Anything else is
        // denied before the index is touched.
        if (signature) {
            acceptable = descriptor.contentHash == signature->contentHash()
                && MediaPublicationDecisions(LocalDbMediaRecovery::contextFor(store)).mediaPublicationDecision(path)
                    == MediaPublicationDecision::allow;
        } else {
            const std::optional<QString> key = StoragePathManager::storageKeyFromManagedMediaPath(path);
            acceptable =
                key ? keys.contains(*key) : StoragePathManager::patientIdFromLegacyProfilePhotoPath(path).has_value();
        }
        if (!acceptable)
            throw MediaRecoveryEnqueueDenied();
        ensure();
        DriveMediaIndex::importAuthenticatedDescriptor(*scope.db, clinicId, descriptor, scope.currency(), binding);
        // A copy of an erased patient's file that another device put on Drive goes to the
        // erasure media queue at once.
        if (!signature)
            RemoteMediaLocatorReconciliation::reconcileRemoteMediaLocators(
                store, lease, {MediaBackupLocator::current(path, code)}, binding);
        ensure();
    });
    ensure();
}

QList<DriveMediaDescriptor> DriveMediaDescriptorAdmission::driveMediaDescriptorsForRestore(
    LocalDbService& store, ClinicalTransportAuthorization& lease, const QString& clinicId,
    const ClinicalDriveBindingIdentity& binding, const QString& relativePath)
{
    // A read only, so it enters neither the erasure's queue mutation nor the path's remote
    // mutation; the scope alone guards it.
    const AdmissionScope scope{store, lease, binding};
    scope.requireTenant(clinicId);
    return DriveMediaIndex::descriptorsForPath(*scope.db, clinicId, scope.currency(), binding, relativePath);
}

void DriveMediaDescriptorAdmission::admit(LocalDbService& store, ClinicalTransportAuthorization& lease,
                                          const DriveSyncCipher& cipher, GoogleDriveBackupService& client,
                                          const QString& clinicId, bool fullScan,
                                          const QList<GoogleDriveAppDataFile>& observed,
                                          const ClinicalDriveBindingIdentity& binding)
{
    // Held for the whole run. Each import pins a generation of its own, so without this one a
    // lease renewed between two descriptors would go unnoticed.
    const std::uint64_t generation = lease.requireCurrent();
    requireBinding(lease, generation, binding);
    DriveMediaDescriptorReader reader(cipher, client, lease);
    const auto admitOne = [&](const DriveMediaDescriptor& d) {
        requireBinding(lease, generation, binding);
        importAuthenticatedDescriptor(store, lease, clinicId, d, binding);
        requireBinding(lease, generation, binding);
    };
    if (fullScan) {
        // The reader hands over the descriptors through admitOne, so the same checks surround each
        // import in both branches.
        reader.discover(clinicId, admitOne);
    } else {
        for (const GoogleDriveAppDataFile& file : observed) {
            requireBinding(lease, generation, binding);
            // Another clinic's file is passed over before it is read. With three observed files of
            // which the second belongs elsewhere, the first and third are admitted. An exception
            // from any file ends the run, and the imports made before it are not undone here.
            if (file.property(QStringLiteral("clinic_id")) != clinicId)
                continue;
            admitOne(reader.readObservedFile(clinicId, file));
        }
    }
    // Also covers a run that admitted nothing, where no check inside the loop has followed the
    // last step.
    requireBinding(lease, generation, binding);
}
