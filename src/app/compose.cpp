#include "app/compose.h"

#include "app/authorization_aware_clinical_runtime.h"
#include "app/clinical_document_services.h"
#include "app/clinical_runtime_authorization.h"
#include "app/clinical_sync_services.h"
#include "app/local_db_composition.h"
#include "app/note_template_services.h"
#include "app/registry_runtime_wiring.h"
#include "platform/libsecret_secure_storage.h"
#include "runtime/clock.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/clinical_data_root.h"
#include "services/clinical_file_save.h"
#include "services/dental/dental_repository_runtime.h"
#include "services/document_text_recognizer.h"
#include "services/drive/drive_media_backup_remote.h"
#include "services/drive/drive_media_erasure_port.h"
#include "services/local_db/local_db_media_recovery_staging.h"
#include "services/local_db/local_db_service.h"
#include "services/prescriptions/drug_database_service.h"
#include "services/registry/desktop_external_url_launcher.h"
#include "services/security/device_key_custody_report.h"
#include "services/security/native_device_key_method_channel.h"
#include "services/security/platform_device_key_gateway.h"
#include "services/security/pointy_castle_device_signature_verifier.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/privileged_action_guard.h"
#include "services/security/privileged_receipt_key_vault.h"
#include "services/security/resilient_device_key_gateway.h"
#include "services/security/secure_device_proof_store.h"
#include "services/security/serialized_secure_storage.h"
#include "services/security/software_device_key_gateway.h"
#include "services/sensitive_memory_cache_registry.h"
#include "services/sync/sync_admission_roster.h"
#include "services/sync_bootstrap/local_db_media_recovery.h"
#include "services/transport/clinical_transport_authorization.h"
#include "app/qt_file_save_dialog.h"
#include "services/visits/teleconsult_launcher.h"
#include "storage/database_factory.h"

#include <QMainWindow>

// The order is the start-up's: what the application's entry prepares before the sequence runs
// (the crypto, the device-key gateway, the privileged-action guard, the database service's
// hooks), then what the sequence's steps build as they run (ClinicServices: the four
// initialisers, the registry runtime among them) and, last, the services the clinical screens
// are given when they show (ClinicServices::composeScreens).
std::unique_ptr<ClinicServices> compose(const Platform& platform)
{
    std::unique_ptr<ClinicServices> s(new ClinicServices(platform));
    // The staff roster and the privileged-action guard: the process's ones, which the front
    // desk's pages, the exports and the database service still reach directly.
    s->_staff = &ClinicUserStore::shared();
    s->_guard = &PrivilegedActionGuard::instance();
    const Clock& clock = platform.clock ? *platform.clock : Clock::system();

    // 1. The protocol crypto, secure storage (one call at a time) and the device-key gateway:
    // the window's hardware-backed keys with the software keys as the fallback.
    s->_crypto = std::make_unique<PointyCastleProtocolV2Crypto>();
    s->_storage = std::make_shared<SerializedSecureStorage>(
        platform.secureStorage ? platform.secureStorage : std::make_shared<LibsecretSecureStorage>());
    s->_deviceKeys = platform.deviceKeys;
    if (!s->_deviceKeys) {
        auto hardware = std::make_shared<PlatformDeviceKeyGateway>(
            *s->_crypto, std::make_shared<NativeDeviceKeyMethodChannel>(platform.window),
            PointyCastleDeviceSignatureVerifier::instance());
        auto software = std::make_shared<SoftwareDeviceKeyGateway>(*s->_crypto, *s->_storage);
        s->_deviceKeys = std::make_shared<ResilientDeviceKeyGateway>(hardware, software, *s->_storage);
    }
    // Settings and device setup say who holds the keys through the process-wide report.
    if (auto resilient = std::dynamic_pointer_cast<ResilientDeviceKeyGateway>(s->_deviceKeys))
        DeviceKeyCustodyReport::registerGateway(resilient);

    // 2. The window's other platform services: scanned documents are read through the program's
    // text recognition channel, and every save the user places asks the desktop's dialog.
    if (platform.window)
        s->_textRecognizer = DocumentTextRecognizer::forHostWindow(platform.window);
    ClinicalFileSave::setDialog(platform.fileSaveDialog ? platform.fileSaveDialog : std::make_shared<QtFileSaveDialog>());

    // 3. The transport authorization, the admission roster and the sync services (Drive access
    // and sync, the LAN facade and its background start-up), with the runtime that starts and
    // stops them under the registry's authorization.
    s->_transportAuthorization = std::make_unique<ClinicalTransportAuthorization>(clock);
    LocalDbService* db = s->_db;
    RegistryRuntimeHolders* holders = s->_holders;
    // One roster refresh (one call at a time) for the LAN engine and the restore.
    s->_rosterRefresh = ClinicalSyncServices::registryRosterRefresh(*db, *holders, s->_admissionRoster, s->_deviceKeys);
    s->_sync = std::make_unique<ClinicalSyncServices>(
        *s->_transportAuthorization, [holders] { return holders->lifecycle(); },
        [db](const QString& key) { return db->getSetting(key); },
        ClinicalSyncServices::LanParts{s->_admissionRoster, s->_deviceKeys, db, s->_rosterRefresh});
    s->_authorizedRuntime = std::make_unique<AuthorizationAwareClinicalRuntime>(
        s->_sync->transports(), *s->_transportAuthorization, [] { SensitiveMemoryCacheRegistry::clearAll(); });

    // 4. The privileged-action guard: configured once here, armed by the access gate's passes.
    // The registered presence key arrives with the device's enrollment record; until then the
    // guard grants nothing that needs presence.
    {
        auto primitives = std::make_shared<PointyCastleProtocolV2Crypto>();
        PrivilegedActionGuard& guard = *s->_guard;
        const Clock* guardClock = &clock;
        guard.configure(primitives, s->_deviceKeys, [guardClock] { return guardClock->now(); },
                        [primitives](qsizetype count) { return primitives->randomBytes(count); });
        guard.setReceiptKeyVault(std::make_shared<PrivilegedReceiptKeyVault>(
            *primitives, std::make_shared<SecureDeviceProofStore>(*s->_storage, *primitives)));
    }
    // 5. The gate's runtime authorization: the registry's lease, then the transports.
    s->_runtimeAuthorization = std::make_unique<ClinicalRuntimeAuthorization>(
        *holders, *s->_authorizedRuntime,
        [guard = s->_guard](std::optional<ClinicOperatingMode> mode) { guard->setArmed(mode.has_value()); });

    // 6. The database service's parts, before its first open (its features, the admission roster
    // among them, were given when ClinicServices made it): the patient erasure's Drive side and
    // timers, the inbound apply's source authority, the consent filing; media recovery (the
    // queue's drain and sweep under the transport authorization, the Drive media backup, media
    // signalling over the LAN file transfer), the attachment review's adoption, LAN delivery of
    // committed events, and the runtime hooks (the capability publication and the dental
    // runtime's rebuild).
    s->_driveErasure = std::make_shared<DriveMediaErasurePort>();
    s->_consentFiling =
        LocalDbComposition::install(*db, s->_admissionRoster, s->_databaseFeatures->mediaFiling(), s->_driveErasure);
    {
        LocalDbMediaRecovery::Parts media;
        media.authorization = s->_transportAuthorization.get();
        media.peers = LocalDbComposition::lanFilePeers(s->_sync->p2p());
        // Drive's media backup: given its Drive parts with Drive sync, not connected before.
        s->_driveMediaBackup = std::make_shared<DriveMediaBackupRemote>();
        media.remote = s->_driveMediaBackup;
        s->_mediaRecovery = LocalDbComposition::installMediaRecovery(*db, std::move(media));
        // The journal of attachment adoption: the adoption command's, and retried after each
        // confirmed gate pass.
        s->_adoptionStaging = std::make_shared<LocalDbMediaRecoveryStaging>(*db);
        s->_adoption = std::make_shared<const MediaRecoveryAdoptionCommand::Services>(LocalDbComposition::installAttachmentRecovery(
            *db, *s->_mediaRecovery, *s->_adoptionStaging, *s->_transportAuthorization, [holders] { return holders->lifecycle(); }));
    }
    LocalDbComposition::installLanDelivery(*db, s->_sync->p2p());
    // 7. The clinical documents' services: lab orders and results, certificate templates and the
    // filing of issued certificates, the consent ledger and the signed forms.
    s->_documents = ClinicalDocumentServices::forLocalDb(*db, *s->_staff, s->_consentFiling.intents);
    // 8. The visit note's note templates and key phrases (on the shared settings) and its
    // teleconsult hand-off (WhatsApp, or the dialler on the desktop's browser).
    s->_noteTemplates = NoteTemplateServices::forLocalDb(*db);
    s->_teleconsult = std::make_shared<TeleconsultLauncher>(TeleconsultLauncher::Dependencies{nullptr, s->_browser});
    // 9. The device's drug catalogue, opened at its first use.
    s->_drugCatalogue = std::make_shared<DrugDatabaseService>(DrugDatabaseService::Dependencies{
        [] { return ClinicalDataRoot::shared().resolve(); }, [] { return DatabaseFactory::shared(); }});
    LocalDbComposition::installLanMedia(*s->_sync, s->_mediaRecovery);
    s->_dentalRuntime = std::make_shared<DentalRepositoryRuntime>();
    s->_capabilityPublication = LocalDbComposition::installRuntime(*db, s->_deviceKeys, s->_dentalRuntime);
    return s;
}
