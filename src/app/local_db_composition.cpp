#include "app/local_db_composition.h"

#include "services/dental/core/screening_batch_working_name_store.h"

#include "services/legacy_import/vaskeron_import_service.h"
#include "services/media/clinical_media_content_hash.h"

#include "app/clinical_sync_services.h"
#include "services/sync_bootstrap/media_signaling_service.h"

#include "services/lan/p2p_sync_manager.h"
#include "services/sync/cloud_sync_service.h"
#include "services/sync/sync_event_record.h"

#include "app/boot_trace.h"
#include "app/registry_runtime_wiring.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/local_db/local_db_media_recovery_staging.h"
#include "app/clinical_resource_capability_publication.h"
#include "app/front_desk_services.h"
#include "app/messaging_services.h"
#include "app/clinical_media_filing_services.h"
#include "services/clinical_resources/clinical_media_filing_drainer_slot.h"
#include "runtime/clock.h"
#include "services/appointments/appointment_service.h"
#include "services/billing/billing_service.h"
#include "services/billing/guarded_bill_payment.h"
#include "services/bills/bill_store.h"
#include "services/dental/dental_repository_runtime.h"
#include "services/dental/dental_runtime_rebuilder.h"
#include "services/dental/dental_runtime_composer.h"
#include "services/stock/stock_store.h"
#include "services/backup/local_db_clinic_restore.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_runtime_hooks.h"
#include "services/patients/patient_records.h"
#include "services/clinical_resources/sqlite_clinical_media_filing_intent_store.h"
#include "services/plain_export/clinic_plain_export_command.h"
#include "services/record_export/production_patient_record_export_gateway.h"
#include "services/security/privileged_action_guard.h"
#include "services/visits/appointment_records.h"
#include "services/clinical_resources/clinical_resource_installation.h"
#include "runtime/clock.h"
#include "services/local_db/local_db_inbound_apply.h"
#include "services/local_db/local_db_patient_erasure.h"
#include "services/sync/sync_quarantine_retry_scheduler.h"
#include "services/drive/drive_media_erasure_port.h"
#include "services/drive/media_backup_locator.h"
#include "services/erasure_media_queue_writer.h"
#include "services/sync/patient_erasure_media_queue.h"

#include <QThreadPool>
#include "services/local_db/local_db_service.h"
#include "services/registry/supabase_config.h"
#include "services/sync/inventory_migration_policy.h"
#include "services/sync/sqlite_sync_admission_authority_floor_store.h"
#include "services/sync/sync_admission_roster.h"
#include "services/sync/messaging_send_log_codec.h"
#include "services/sync/sync_entity_type.h"

LocalDbPatientErasure::Seams LocalDbComposition::patientErasureSeams(LocalDbService& db,
                                                                    std::shared_ptr<DriveMediaErasurePort> driveErasure)
{
    LocalDbPatientErasure::Seams seams;
    LocalDbService* service = &db;
    // Drive media deletion is the Drive client's, installed with Drive sync: the current
    // locator of a path under its storage key (the older one goes with it), the lease's Drive
    // binding, and the deletion under that binding. Before Drive is installed rows wait.
    // A clinic that never connected Drive has no copy there, so its rows finish locally.
    // Backups are named under the trimmed clinic code, not the path's storage key (the code
    // passed through the file-name rules), so erasure looks for them under the same name.
    seams.locatorFor = [service](const QString& path, const QString&) -> std::optional<QString> {
        const QString code = service->getSetting(QStringLiteral("clinic_code")).value_or(QString()).trimmed();
        if (path.isEmpty() || code.isEmpty())
            return std::nullopt;
        return MediaBackupLocator::current(path, code);
    };
    if (!driveErasure)
        driveErasure = std::make_shared<DriveMediaErasurePort>();
    seams.leaseBinding = [driveErasure] { return driveErasure->leaseBinding(); };
    // The locator's copies first, then the objects the Drive media index lists for the path.
    seams.deleteRemoteMedia = [service, driveErasure](const QString& path, const QString& locator,
                                                      const ClinicalDriveBindingIdentity& binding) {
        return driveErasure->deleteMediaIncludingIndex(*service, path, locator, binding);
    };
    seams.driveNeverConnected = [service] {
        const auto connected = service->getSetting(QStringLiteral("google_drive_connected_at"));
        const auto consent = service->getSetting(QStringLiteral("drive_consent_device_v1"));
        return (!connected || connected->trimmed().isEmpty()) && (!consent || consent->trimmed().isEmpty());
    };
    seams.timerFactory = [] { return SyncQuarantineRetryScheduler::qtSingleShot(); };
    // A wake's drain touches files and the database: it runs on a worker, not the event loop.
    seams.runWake = [](std::function<void()> wake) { QThreadPool::globalInstance()->start(std::move(wake)); };
    return seams;
}

namespace {

// The filings' deletions after an erasure go through the erasure queue's own merge, so a row
// queued by a filing and the same row queued by the erasure itself meet as one.
bool mergeFilingErasureRow(Database& tx, const ErasureMediaQueueRow& row)
{
    PatientErasureMediaQueue::Row candidate;
    const auto optional = [](const auto& value) { return value ? SqlValue(*value) : SqlValue(nullptr); };
    candidate.insert(QStringLiteral("tenant_namespace"), row.tenantNamespace);
    candidate.insert(QStringLiteral("event_id"), row.eventId);
    candidate.insert(QStringLiteral("path"), row.path);
    candidate.insert(QStringLiteral("patient_id"), row.patientId);
    candidate.insert(QStringLiteral("doc_type"), row.docType);
    candidate.insert(QStringLiteral("remote_current_locator"), optional(row.remoteCurrentLocator));
    candidate.insert(QStringLiteral("remote_google_issuer"), optional(row.remoteGoogleIssuer));
    candidate.insert(QStringLiteral("remote_google_subject"), optional(row.remoteGoogleSubject));
    candidate.insert(QStringLiteral("remote_google_binding_generation"),
                     row.remoteGoogleBindingGeneration ? SqlValue(qint64(*row.remoteGoogleBindingGeneration))
                                                       : SqlValue(nullptr));
    candidate.insert(QStringLiteral("status"), row.status);
    candidate.insert(QStringLiteral("attempt_count"), qint64(row.attemptCount));
    candidate.insert(QStringLiteral("next_attempt_at"), row.nextAttemptAt);
    candidate.insert(QStringLiteral("last_error_code"), optional(row.lastErrorCode));
    candidate.insert(QStringLiteral("created_at"), row.createdAt);
    candidate.insert(QStringLiteral("updated_at"), row.updatedAt);
    return PatientErasureMediaQueue::merge(tx, candidate);
}

} // namespace

ClinicalMediaFilingServices::ConsentFiling LocalDbComposition::install(
    LocalDbService& db, std::shared_ptr<SyncAdmissionRoster> roster, ClinicalMediaFilingServices::DatabaseWork& mediaFiling,
    std::shared_ptr<DriveMediaErasurePort> driveErasure)
{
    db.patientErasure().configure(patientErasureSeams(db, std::move(driveErasure)));
    ErasureMediaQueueWriter::install(&mergeFilingErasureRow);
    db.inboundApply().configureSourceAuthority(std::move(roster));
    // The consent PDF filing's checks inside the consent form append.
    return ClinicalMediaFilingServices::install(db, mediaFiling);
}

void LocalDbComposition::installLanDelivery(LocalDbService& db, P2PSyncManager& lan)
{
    db.attachCommittedEventSink(&lan);
}

std::shared_ptr<ClinicalResourceCapabilityPublication> LocalDbComposition::installRuntime(
    LocalDbService& db, std::shared_ptr<DeviceKeyGateway> deviceKeys, std::shared_ptr<DentalRepositoryRuntime> dental)
{
    auto publication = ClinicalResourceCapabilityPublication::forProgram(db, std::move(deviceKeys));
    db.configureClinicalResourceCapabilityPublisher([publication] { publication->publishClinicalResourceCapability().get(); });
    // The process runtime's teardown unbinds the store's filing-intent drainer without waiting
    // for it to go idle, and resets the store's C18 writer authority. The runtime outlives the
    // service (a test's service goes before the process ends): the reset reaches the service
    // only while the rebuilder installed below, which the service holds, keeps `bound` alive.
    const auto bound = std::make_shared<LocalDbService*>(&db);
    const std::weak_ptr<LocalDbService*> store = bound;
    DentalRuntimeStoreHooks storeHooks = DentalRuntimeStoreHooks::defaults();
    storeHooks.unbindMediaFilingIntentDrainer = [] { ClinicalMediaFilingServices::drainerSlot()->bind(nullptr); };
    const auto resetC18 = [store] {
        if (const auto service = store.lock())
            (*service)->runtimeHooks().clearDentalC18TransactionalWriterAuthority();
    };
    storeHooks.resetC18WriterAuthority = resetC18;
    dental->configureStoreHooks(std::move(storeHooks));
    // A rebuild (a database rebind, an accepted manifest) queues a fresh composition on the
    // runtime's transition tail and does not install it: only start-up installs
    // (composeDentalRuntime), once.
    // The rebuilder refers to the runtime, which the hooks keep for as long as they are installed
    // (the rebuilder goes first).
    struct Rebuild {
        std::shared_ptr<DentalRepositoryRuntime> runtime;
        std::shared_ptr<DentalRuntimeRebuilder> rebuilder;
    };
    const auto rebuild = std::make_shared<Rebuild>(Rebuild{
        dental, std::make_shared<DentalRuntimeRebuilder>(*dental, resetC18, [store] {
            if (const auto service = store.lock())
                (void)DentalRuntimeComposer::production(**service);
        })});
    db.configureDentalModuleAuthorityRuntimeRebuilder(
        [bound, rebuild] { (void)rebuild->rebuilder->rebuildDentalModuleRuntime(); }, [dental] { dental->clear(); });
    return publication;
}

std::unique_ptr<DentalRuntimeComposer> LocalDbComposition::composeDentalRuntime(LocalDbService& db)
{
    std::unique_ptr<DentalRuntimeComposer> composer = DentalRuntimeComposer::production(db);
    composer->setInventoryCutOverReset([] { StockStore::resetCutOverState(); });
    composer->installEnabledContributions();
    return composer;
}

std::unique_ptr<FrontDeskServices> LocalDbComposition::installRecordServices(LocalDbService& db,
                                                                            std::shared_ptr<ExternalUrlLauncher> launcher)
{
    auto frontDesk = std::make_unique<FrontDeskServices>(db, std::move(launcher), PrivilegedActionGuard::instance());
    // The patient record copy: its archive reads the database and the pending media filings.
    ProductionPatientRecordExportGateway::Services recordCopy;
    recordCopy.db = &db;
    recordCopy.openFilingIntents = [](LocalDbService& d) {
        return ClinicalMediaFilingServices::createClinicalMediaFilingIntentStore(d);
    };
    ProductionPatientRecordExportGateway::install(std::move(recordCopy));
    // The whole-clinic plain export reads the same.
    ClinicPlainExportCommand::Services clinicCopy;
    clinicCopy.db = &db;
    clinicCopy.openFilingIntents = [](LocalDbService& d) {
        return ClinicalMediaFilingServices::createClinicalMediaFilingIntentStore(d);
    };
    ClinicPlainExportCommand::install(std::move(clinicCopy));
    return frontDesk;
}

std::shared_ptr<LocalDbMediaRecovery> LocalDbComposition::installMediaRecovery(LocalDbService& db,
                                                                              LocalDbMediaRecovery::Parts parts)
{
    auto recovery = std::make_shared<LocalDbMediaRecovery>(db, std::move(parts));
    std::weak_ptr<LocalDbMediaRecovery> weak = recovery;
    // The import of the earlier clinic system's bundle restores missing media through it.
    VaskeronImportService::install(std::make_shared<VaskeronImportService>(db, [weak] { return weak.lock(); }));
    // A crash in the middle of an incoming file is settled before the missing-media scan; the
    // queue is swept after a bootstrap and an inbound batch; the drainer goes with the handle.
    db.attachMediaRecovery(std::weak_ptr<LocalDbMediaRecoveryWork>(recovery));
    db.inboundApply().configureMediaRecoveryQueue([weak](const QString& eventId, const QString& path) {
        if (const auto r = weak.lock())
            r->queueInboundMedia(eventId, path);
    });
    return recovery;
}

void LocalDbComposition::installLanMedia(ClinicalSyncServices& sync, const std::shared_ptr<LocalDbMediaRecovery>& media)
{
    std::weak_ptr<LocalDbMediaRecovery> weak = media;
    sync.configureMediaHandler([weak](const JsonObject& message) {
        if (const auto recovery = weak.lock())
            recovery->signaling().handlePeerMedia(message);
    });
    // The tokened file transfer: what may be served, what is wanted, and where a verified
    // file is published (the restore authority, under the path lock).
    LanFileTransfer::Media files;
    files.readServable = [weak](const QString& path) -> std::optional<SecureBuffer> {
        if (const auto recovery = weak.lock())
            return recovery->signaling().readServableMedia(path);
        return std::nullopt;
    };
    files.wants = [weak](const QString& path, const QString& hash) {
        const auto recovery = weak.lock();
        return recovery && recovery->signaling().wantsPeerFile(path, hash);
    };
    files.receive = [weak](const QString& path, const QString&, const SecureBuffer& plaintext) {
        const auto recovery = weak.lock();
        return recovery && recovery->signaling().storeIncomingMedia(path, plaintext);
    };
    files.queueBackup = [weak](const QString& path, const QString& hash) {
        if (const auto recovery = weak.lock())
            recovery->signaling().queueBackup(path, hash);
    };
    files.present = [weak](const QString& path) {
        const auto recovery = weak.lock();
        return recovery && recovery->signaling().hasLocalFile(path);
    };
    files.contentHash = [](QByteArrayView plaintext) { return clinicalMediaContentHash(plaintext); };
    sync.configureFileMedia(std::move(files));
}

MediaSignalingService::Peers LocalDbComposition::lanFilePeers(P2PSyncManager& lan)
{
    P2PSyncManager* p2p = &lan;
    MediaSignalingService::Peers peers;
    peers.offerFileData = [p2p](const QString& path, const QString& hash) { p2p->offerFileData(path, hash); };
    peers.requestFileFromPeers = [p2p](const QString& path) { p2p->requestFileFromPeers(path); };
    peers.broadcastFileData = [p2p](const QString& path) { p2p->broadcastFileData(path); };
    return peers;
}

MediaRecoveryAdoptionCommand::Services LocalDbComposition::installAttachmentRecovery(
    LocalDbService& db, LocalDbMediaRecovery& recovery, LocalDbMediaRecoveryStaging& staging,
    ClinicalTransportAuthorization& authorization, std::function<std::shared_ptr<DefaultRegistryLifecycleCoordinator>()> lifecycle)
{
    MediaRecoveryAdoptionCommand::Services services;
    services.db = &db;
    services.authorization = &authorization;
    services.backup = &recovery.backup();
    services.authorities = &recovery.authorities();
    services.staging = &staging;
    services.users = &ClinicUserStore::shared();
    services.guard = &PrivilegedActionGuard::instance();
    services.bus = db.eventBus();
    services.googleIssuer = QString::fromLatin1(RegistryRuntimeWiring::kGoogleIssuer);
    services.registryLifecycle = std::move(lifecycle);
    return services;
}
