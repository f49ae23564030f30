#pragma once

#include "app/clinical_media_filing_services.h"
#include "app/clinical_service_initializers.h"
#include "app/platform.h"
#include "screens/clinical_document_screens_environment.h"
#include "screens/meltaris_app.h"
#include "services/attachment_recovery/media_recovery_adoption_command.h"
#include "services/registry/supabase_config.h"
#include "services/security/device_crypto_capabilities.h"

#include <functional>
#include <memory>
#include <optional>

class AuthorizationAwareClinicalRuntime;
class DentalRuntimeComposer;
class RegistryDeviceCalls;
class ClinicDatabaseFeatures;
class ClinicalResourceCapabilityPublication;
class ClinicalRuntimeAuthorization;
class ClinicalSyncServices;
class ClinicalTransportAuthorization;
class ClinicUserStore;
class DentalRepositoryRuntime;
class DeviceKeyGateway;
class DocumentTextRecognizer;
class DriveMediaBackupRemote;
class DrugDatabaseService;
class DriveMediaErasurePort;
class ExternalUrlLauncher;
class FrontDeskServices;
class PrivacyServices;
class LocalDbMediaRecovery;
class LocalDbMediaRecoveryStaging;
class LocalDbService;
class NoteTemplateStore;
class PrivilegedActionGuard;
class ProtocolV2Crypto;
class RegistryCloudDevices;
class RegistryRuntimeHolders;
class SerializedSecureStorage;
class SyncAdmissionRoster;
class TeleconsultLauncher;

// Everything the program runs for the life of the process, built by compose() (app/compose.h)
// in the start-up order and owned here: the protocol crypto, secure storage and the device-key
// gateway; the transport authorization, the admission roster, the sync services and the two
// runtime authorizations; the database service's hooks with media recovery and the capability
// publication; the doctor's desk services (clinical documents, note templates, teleconsult, drug
// catalogue, dental runtime, text recognition); then, as the start-up sequence runs them, the
// four initialisers (the registry runtime among them) and, once the clinical screens show, the
// services the screens are given.
// The window (HalvyraMain) runs the sequence and builds the screens from what this returns.
class ClinicServices {
public:
    ~ClinicServices();
    ClinicServices(const ClinicServices&) = delete;
    ClinicServices& operator=(const ClinicServices&) = delete;

    LocalDbService& database() const { return *_db; }
    // The database service, kept past these services by whoever holds it (the window closes
    // it last); its features go with it.
    const std::shared_ptr<LocalDbService>& sharedDatabase() const { return _database; }
    // The dental runtime's composer the start-up installed (none before that step).
    const DentalRuntimeComposer* dentalComposer() const { return _dentalComposer.get(); }
    RegistryRuntimeHolders& registryHolders() const { return *_holders; }
    const std::shared_ptr<DeviceKeyGateway>& deviceKeys() const { return _deviceKeys; }
    ClinicalTransportAuthorization& transportAuthorization() const { return *_transportAuthorization; }
    const std::shared_ptr<SyncAdmissionRoster>& admissionRoster() const { return _admissionRoster; }
    ClinicalSyncServices& sync() const { return *_sync; }
    AuthorizationAwareClinicalRuntime& authorizedClinicalRuntime() const { return *_authorizedRuntime; }
    ClinicalRuntimeAuthorization& runtimeAuthorization() const { return *_runtimeAuthorization; }
    const std::shared_ptr<LocalDbMediaRecovery>& mediaRecovery() const { return _mediaRecovery; }
    const std::shared_ptr<const MediaRecoveryAdoptionCommand::Services>& adoption() const { return _adoption; }
    bool registryConfigured() const { return _registryConfigured; }
    // The lab, certificate and consent services over the database (the screens get these).
    const ClinicalDocumentScreensEnvironment& documents() const { return _documents; }
    const std::shared_ptr<NoteTemplateStore>& noteTemplates() const { return _noteTemplates; }
    DentalRepositoryRuntime& dentalRuntime() const { return *_dentalRuntime; }
    ClinicUserStore& staff() const { return *_staff; }
    PrivilegedActionGuard& guard() const { return *_guard; }
    // The front desk's booking, billing and messaging, from the database step on (null before).
    FrontDeskServices* frontDesk() const { return _frontDesk.get(); }

    // The start-up sequence's steps, in its order (Part of the start-up: platform, device
    // crypto, the four initialisers, the capability receipt, the dental runtime).
    // The shared database factory (the window's form is the window's own).
    void initializePlatform();
    // Device crypto; degraded capabilities when it is unavailable.
    DeviceCryptoCapabilities initializeDeviceCrypto();
    // Database, start-up migrations, registry runtime, media signalling.
    ClinicalServiceInitializers initializers();
    void publishCapability();
    void composeDentalRuntime();

    // The services the clinical screens are given once the sequence has opened everything: the
    // staff roster, the access gate's device, Drive access and sync, the settings ports, the
    // device roster, the home dashboard's data and manual sync, and every screen area's
    // environment. Run once, on the UI thread.
    MeltarisApp::Callbacks composeScreens();

    // No application of the runtime authorization starts after this; returns once those still
    // running off the UI thread have ended.
    void finishAuthorizationCalls();
    // The program's end, once: no authorization call left running, the registry's objects
    // released, the transports stopped and their lease revoked, then the thread pool's tasks, the
    // capability publications and the media recovery's work ended. `observe` sees each step.
    void stop(const std::function<void(const char* step)>& observe);
    // The process-wide ports that name these services are emptied (the services may go before
    // the process does).
    void releaseProcessPorts();

private:
    friend std::unique_ptr<ClinicServices> compose(const Platform& platform);
    explicit ClinicServices(const Platform& platform);

    void initializeRegistry();
    // The parts of composeScreens, by area, in its order.
    void composeRuntimeCalls(MeltarisApp::Callbacks& callbacks);
    void composeAccessGate(MeltarisApp::Callbacks& callbacks);
    void composeHomeFigures(MeltarisApp::Callbacks& callbacks);
    void composeDriveAccess();
    void composeSettings(MeltarisApp::Callbacks& callbacks);
    void composeDeviceRoster(MeltarisApp::Callbacks& callbacks);
    void composeHomeAndSync(MeltarisApp::Callbacks& callbacks);
    void composeRecordScreens(MeltarisApp::Callbacks& callbacks);

    Platform _platform;
    // The admission roster and the hosted device calls, made before the database service, which
    // calls into them (with its other features, kept alive by the service's owners).
    std::shared_ptr<SyncAdmissionRoster> _admissionRoster;
    std::shared_ptr<RegistryDeviceCalls> _hostedCalls;
    std::shared_ptr<ClinicDatabaseFeatures> _databaseFeatures;
    std::shared_ptr<LocalDbService> _database;
    LocalDbService* _db;
    RegistryRuntimeHolders* _holders;
    SupabaseConfig _registry;
    std::shared_ptr<ExternalUrlLauncher> _browser;
    std::unique_ptr<ProtocolV2Crypto> _crypto;
    std::shared_ptr<SerializedSecureStorage> _storage;
    std::shared_ptr<DeviceKeyGateway> _deviceKeys;
    std::unique_ptr<ClinicalTransportAuthorization> _transportAuthorization;
    std::function<bool()> _rosterRefresh;  // the admission roster read again from the registry
    std::unique_ptr<ClinicalSyncServices> _sync;
    // Drive's media backup (given its Drive parts with Drive sync) and the attachment adoption's
    // journal; media recovery over the database service (its hooks hold it weakly).
    std::shared_ptr<DriveMediaBackupRemote> _driveMediaBackup;
    // What the patient erasure reaches of Drive, connected with Drive sync.
    std::shared_ptr<DriveMediaErasurePort> _driveErasure;
    std::shared_ptr<LocalDbMediaRecoveryStaging> _adoptionStaging;
    // What the attachment review's adoptions run over (the Settings tile opens the review with it).
    std::shared_ptr<const MediaRecoveryAdoptionCommand::Services> _adoption;
    std::shared_ptr<LocalDbMediaRecovery> _mediaRecovery;
    // The front desk's services, built by the database step.
    std::unique_ptr<FrontDeskServices> _frontDesk;
    // Retention, the privacy notice and the compliance standing, once the screens are composed.
    std::unique_ptr<PrivacyServices> _privacy;
    // The store's registry device calls (touch, list, Drive account), once the screens are wired.
    std::shared_ptr<RegistryCloudDevices> _cloudDevices;
    std::unique_ptr<AuthorizationAwareClinicalRuntime> _authorizedRuntime;
    std::unique_ptr<ClinicalRuntimeAuthorization> _runtimeAuthorization;
    // The staff roster (configured with its backend once the screens are composed) and the
    // privileged-action guard (configured by compose(), armed by the gate's passes).
    ClinicUserStore* _staff = nullptr;
    PrivilegedActionGuard* _guard = nullptr;
    // The consent PDF filing and the signed form's intent calls through it.
    ClinicalMediaFilingServices::ConsentFiling _consentFiling;
    ClinicalDocumentScreensEnvironment _documents;
    // The note templates and the visit note's teleconsult hand-off (on the desktop's browser).
    std::shared_ptr<NoteTemplateStore> _noteTemplates;
    std::shared_ptr<TeleconsultLauncher> _teleconsult;
    // The device's drug catalogue (its own plain file in the clinical data root).
    std::shared_ptr<DrugDatabaseService> _drugCatalogue;
    // The text recognition of scanned documents over the window's channel (none without a window).
    std::shared_ptr<DocumentTextRecognizer> _textRecognizer;
    // The dental repository runtime (its publication reaches the screens' contribution scopes).
    std::shared_ptr<DentalRepositoryRuntime> _dentalRuntime;
    // The capability receipt's publications (the database service's runtime hooks run it too).
    std::shared_ptr<ClinicalResourceCapabilityPublication> _capabilityPublication;
    std::unique_ptr<DentalRuntimeComposer> _dentalComposer;
    // Applications of the runtime authorization still running off the UI thread (a screen that
    // is left stops the transports without waiting): finishAuthorizationCalls waits for them.
    struct AuthorizationCalls;
    std::shared_ptr<AuthorizationCalls> _authorizationCalls;
    bool _registryConfigured = false;
    bool _stopped = false;
};
