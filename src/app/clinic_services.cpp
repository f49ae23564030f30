#include "app/clinic_services.h"
#include "app/account_deletion_registry.h"
#include "app/authorization_aware_clinical_runtime.h"
#include "app/boot_trace.h"
#include "app/clinic_user_composition.h"
#include "app/clinical_resource_capability_publication.h"
#include "app/clinical_runtime_authorization.h"
#include "app/clinical_sync_services.h"
#include "app/device_crypto_startup.h"
#include "app/drive_access_wiring.h"
#include "app/drive_sync_wiring.h"
#include "app/front_desk_services.h"
#include "app/privacy_services.h"
#include "app/halvyra_startup.h"
#include "app/local_access_gate_environment.h"
#include "app/local_db_composition.h"
#include "app/messaging_services.h"
#include "app/note_template_services.h"
#include "services/visits/note_template_store.h"
#include "services/visits/teleconsult_launcher.h"
#include "app/registry_runtime.h"
#include "app/registry_runtime_wiring.h"
#include "app/registry_device_calls.h"
#include "app/clinic_database_features.h"
#include "app/clinical_media_filing_services.h"
#include "services/backup/local_db_clinic_restore.h"
#include "services/sync_bootstrap/sqlite_sync_state_bootstrap_factory.h"
#include "platform/libsecret_secure_storage.h"
#include "platform/preferences.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "screens/backup/backup_screens_wiring.h"
#include "screens/billing/billing_routes.h"
#include "screens/billing/billing_screen_host.h"
#include "screens/directory/patient_directory_wiring.h"
#include "screens/front_desk/opd_queue_screens_wiring.h"
#include "screens/front_desk/todays_appointments_screen.h"
#include "screens/front_desk/todays_appointments_wiring.h"
#include "screens/meltaris_app.h"
#include "screens/messaging/messaging_screens_wiring.h"
#include "screens/patients/patient_screens_wiring.h"
#include "screens/prescriptions/prescription_screens_wiring.h"
#include "screens/problem_list/problem_list_wiring.h"
#include "screens/settings/device_roster_port.h"
#include "screens/settings/registry_account_move_port.h"
#include "app/settings_wiring.h"
#include "screens/sync_diagnostics/sync_diagnostics_wiring.h"
#include "screens/visits/visit_screens_wiring.h"
#include "services/app_event_bus.h"
#include "services/appointments/appointment_service.h"
#include "services/billing/billing_service.h"
#include "services/billing/guarded_bill_payment.h"
#include "services/bills/bill_store.h"
#include "services/clinic_users/clinic_access_log.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/clinical_file_save.h"
#include "services/clinical_startup_notices.h"
#include "services/dental/dental_module_authority_resolver.h"
#include "services/dental/dental_repository_runtime.h"
#include "services/dental/dental_runtime_composer.h"
#include "services/device_setup/device_exit.h"
#include "services/device_setup/registry_cloud_devices.h"
#include "services/device_setup/registry_sync_setup_services.h"
#include "services/document_text_recognizer.h"
#include "services/drive/drive_media_backup_remote.h"
#include "services/drive/drive_media_erasure_port.h"
#include "services/drive/google_drive_account_coordinator.h"
#include "services/drive/google_drive_auth_service.h"
#include "services/drive/google_drive_settings.h"
#include "services/drive/google_drive_sync_service.h"
#include "services/home/home_dashboard_data.h"
#include "services/home/local_manual_sync_port.h"
#include "services/lan/p2p_sync_manager.h"
#include "services/local_db/local_db_clinic_access_log.h"
#include "services/home/local_db_home_visit_figures.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/local_db/local_db_media_recovery_staging.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/media/clinical_media_image.h"
#include "services/media/clinical_media_store.h"
#include "services/patients/patient_records.h"
#include "services/prescriptions/drug_database_service.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/registry/desktop_external_url_launcher.h"
#include "services/registry/google_sign_in_settings.h"
#include "services/registry/registry_administration_services.h"
#include "services/registry/registry_dental_authority_local_binding.h"
#include "services/registry/registry_device_release.h"
#include "services/registry/registry_google_auth_coordinator.h"
#include "services/registry/registry_setup_coordinator.h"
#include "services/registry/registry_setup_unavailable.h"
#include "services/registry/secure_registry_enrolled_presence_key_store.h"
#include "services/registry/supabase_registry_startup.h"
#include "services/security/device_crypto_unavailable.h"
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
#include "services/stock/stock_store.h"
#include "services/sync/sync_admission_roster.h"
#include "services/sync_bootstrap/local_db_media_recovery.h"
#include "services/sync/sync_admission_roster_reads.h"
#include "services/sync_bootstrap/media_signaling_service.h"
#include "services/transport/clinical_transport_authorization.h"
#include "services/visits/appointment_records.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "widgets/clinical/patient_avatar.h"
#include "app/qt_file_save_dialog.h"
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QThreadPool>
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <QThreadPool>
#include <condition_variable>
#include <mutex>
namespace {

const QString kTransportNoticeId = QStringLiteral("sync-transports-not-started");

void mark(const char* stage) { BootTrace::mark(QString::fromLatin1(stage)); }

void recordTransportNotice(const QString& code)
{
    ClinicalStartupNotice notice;
    notice.id = kTransportNoticeId;
    notice.severity = ClinicalNoticeSeverity::informational;
    notice.title = QStringLiteral("Sync did not start on this device");
    notice.body = QStringLiteral("Drive and LAN sync could not start (") + code
                  + QStringLiteral("). Records on this device can still be used; the next access check tries again.");
    ClinicalStartupNotices::record(notice);
}

}  // namespace

ClinicServices::ClinicServices(const Platform& platform)
    : _platform(platform),
      _holders(platform.registryHolders ? platform.registryHolders : &RegistryRuntimeHolders::process()),
      _registry(platform.registry.value_or(SupabaseConfig::fromBuild())),
      _browser(platform.browser ? platform.browser : std::make_shared<DesktopExternalUrlLauncher>())
{
    const Clock& clock = platform.clock ? *platform.clock : Clock::system();
    _admissionRoster = std::make_shared<SyncAdmissionRoster>(clock);
    _hostedCalls = std::make_shared<RegistryDeviceCalls>(_registry.hasSupabaseCredentials(), *_holders);
    // The service's features, kept with it (its deleter holds them).
    auto features = std::make_shared<ClinicDatabaseFeatures>(_admissionRoster, _hostedCalls);
    _databaseFeatures = features;
    LocalDbService::Dependencies parts = platform.database;
    if (!parts.secureStorage)
        parts.secureStorage = platform.secureStorage;
    _database = std::shared_ptr<LocalDbService>(new LocalDbService(std::move(parts), features->parts()),
                                                [features](LocalDbService* service) { delete service; });
    _db = _database.get();
    if (platform.processWide) {
        // The process's service: named by the accessors that still reach it, and kept for the
        // life of the process (work still running at the end may reach it).
        LocalDbService::setProgramService(_db);
        new std::shared_ptr<LocalDbService>(_database);
    }
}

ClinicServices::~ClinicServices()
{
    // A call still running uses these transports and the registry holders.
    finishAuthorizationCalls();
    // The services go in their order, each joining its threads (the media recovery's worker,
    // the LAN service's network thread and workers, Drive's).
    _runtimeAuthorization.reset();
    _authorizedRuntime.reset();
    _cloudDevices.reset();
    _hostedCalls->setCloudDevices(nullptr);
    _mediaRecovery.reset();
    // No commit is handed to the LAN facade once it goes.
    _db->attachCommittedEventSink(nullptr);
    _sync.reset();
}

void ClinicServices::releaseProcessPorts()
{
    // A call still running uses these transports and the registry holders.
    finishAuthorizationCalls();
    // The process-wide Drive ports name this database, lease and Drive client.
    GoogleDriveAccountCoordinator::instance().setPorts({});
    _driveErasure->clear();
    _driveMediaBackup->configure({});
    // The report must not outlive the gateway's storage, which goes with these services.
    if (auto resilient = std::dynamic_pointer_cast<ResilientDeviceKeyGateway>(_deviceKeys))
        DeviceKeyCustodyReport::unregisterGateway(resilient.get());
}


void ClinicServices::initializePlatform()
{
    if (!DatabaseFactory::sharedOrNull())
        DatabaseFactory::installShared(std::make_shared<DatabaseFactory>());
}

DeviceCryptoCapabilities ClinicServices::initializeDeviceCrypto()
{
    mark("device-crypto");
    try {
        return DeviceCryptoStartup::initializeDeviceCryptoForStartup(*_deviceKeys, *_storage);
    } catch (const DeviceCryptoUnavailable&) {
        mark("device-crypto-degraded");
        return DeviceCryptoStartup::degraded();
    }
}

void ClinicServices::publishCapability() { _capabilityPublication->publishClinicalResourceCapability().get(); }

// Composed and installed once; a failure is a defective build and ends the start.
void ClinicServices::composeDentalRuntime() { _dentalComposer = LocalDbComposition::composeDentalRuntime(*_db); }

struct ClinicServices::AuthorizationCalls {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    bool closed = false;

    bool enter()
    {
        std::lock_guard lock(mutex);
        if (closed)
            return false;
        ++running;
        return true;
    }
    void leave()
    {
        std::lock_guard lock(mutex);
        if (--running == 0)
            idle.notify_all();
    }
    // No call starts after this; returns once the calls already running have ended.
    void closeAndWait()
    {
        std::unique_lock lock(mutex);
        closed = true;
        idle.wait(lock, [this] { return running == 0; });
    }
};

void ClinicServices::finishAuthorizationCalls()
{
    if (_authorizationCalls)
        _authorizationCalls->closeAndWait();
}

void ClinicServices::stop(const std::function<void(const char* step)>& observe)
{
    if (_stopped)
        return;
    _stopped = true;
    // A call still running uses these services' transports and the registry holders; none starts
    // the transports again after this.
    finishAuthorizationCalls();
    // The registry's objects go first: they reach these services' transports and lease (the lease
    // renewal's worker too).
    if (_holders)
        _holders->disposeAndClear();
    if (observe)
        observe("authorization");
    // Drive and LAN stop (their threads' work ends, their network calls are cancelled), and work
    // still under their lease (a media drain, a pull) stops at its next check.
    try {
        if (_authorizedRuntime)
            _authorizedRuntime->apply(std::nullopt);
    } catch (...) {
        // A stop that failed still leaves the lease revoked below.
    }
    if (_transportAuthorization)
        _transportAuthorization->revoke();
    if (observe)
        observe("transports");
    // Work still on the pool reads the database service and other process-wide services, which
    // go with the process's statics once the event loop has returned: it ends first (a task
    // waiting for the UI thread gives up on `closing`). The bound keeps a stuck call from
    // holding the exit.
    QThreadPool::globalInstance()->waitForDone(30000);
    // A capability receipt being published and a media drain or sweep write to the database.
    if (_capabilityPublication)
        _capabilityPublication->settle();
    if (_mediaRecovery)
        _mediaRecovery->waitForIdle();
    if (observe)
        observe("background");
}

ClinicalServiceInitializers ClinicServices::initializers()
{
    ClinicalServiceInitializers init;
    LocalDbService* db = _db;
    const std::shared_ptr<ExternalUrlLauncher> browser = _browser;
    init.database = [this, db, browser] {
        mark("database");
        db->init();
        _frontDesk = LocalDbComposition::installRecordServices(*db, browser);
    };
    init.migrations = [db] {
        mark("migrations");
        // The layout move copies media sealed under the clinic media key: the store is bound
        // to this database before it runs, not only at the media stage after it.
        ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*db));
        db->runStartupMigrations();
    };
    init.registry = [this] {
        mark("registry");
        initializeRegistry();
    };
    init.media = [db, recovery = std::weak_ptr<LocalDbMediaRecovery>(_mediaRecovery)] {
        mark("media");
        ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*db));
        if (const auto r = recovery.lock())
            r->signaling().initialize();
        // The patient avatar finds photos on this device and asks for a missing one to be
        // recovered (off the UI thread); it shows the photo once the file has arrived.
        PatientAvatar::Environment avatar;
        avatar.toLocalPath = [db](const QString& path) { return db->toLocalPathSync(path); };
        avatar.clinicalDataRoot = [db] { return db->dataRootPath().value_or(QString()); };
        avatar.recoverMedia = [recovery](const QString& path) {
            QThreadPool::globalInstance()->start([recovery, path] {
                if (const auto r = recovery.lock()) {
                    try {
                        r->signaling().recoverMedia(path);
                    } catch (...) {
                    }
                }
            });
        };
        avatar.subscribeMediaArrived = [db](QObject* context, std::function<void(const QString&)> arrived) {
            return db->eventBus()->on(
                QStringLiteral("file_downloaded"),
                [arrived](const JsonObject& payload) { arrived(payload.value(QStringLiteral("path")).toString()); },
                context);
        };
        avatar.loadImage = [](const QString& path, const QString& storagePath, int decodeSize) {
            return ClinicalMediaImage(path, storagePath).load(decodeSize);
        };
        PatientAvatar::setEnvironment(std::move(avatar));
    };
    return init;
}

void ClinicServices::initializeRegistry()
{
    SupabaseRegistryStartup startup(_registry, _storage);
    if (!startup.initializeSupabaseRegistryForStartup(_registry.shouldInitializeSupabase()) || !startup.client()) {
        mark("registry-not-configured");
    } else {
        // The Google sign-in needs the build's client id; without it the registry cannot be used.
        if (TextUtils::trim(_registry.googleClientId).isEmpty())
            throw StateError(QStringLiteral("google_client_id_missing"));
        RegistryRuntimeWiring::Context context;
        context.client = *startup.client();
        context.storage = _storage;
        context.crypto = _crypto.get();
        context.clock = _platform.clock ? _platform.clock : &Clock::system();
        context.authorizedClinicalRuntime = _authorizedRuntime.get();
        context.transportAuthorization = _transportAuthorization.get();
        // The registry calls carry the Google registry session the wiring's auth client keeps;
        // the device credential is this installation's credential store (the wiring's own).
        // Google's sign-in uses this build's endpoints and the same trusted authorities.
        context.googleSignIn = _registry.googleSignInSettings();
        if (_platform.googleLoopbackPort)
            context.googleSignIn->loopbackPort = *_platform.googleLoopbackPort;
        context.browser = _browser;
        context.deviceKeys = _deviceKeys;
        if (auto resilient = std::dynamic_pointer_cast<ResilientDeviceKeyGateway>(_deviceKeys))
            context.clearKeyCustodyChoice = [resilient] { resilient->releaseCustodyForReenrollment(); };
        context.onQuietTransportFailure = [](const QString& code) { recordTransportNotice(code); };
        context.onTransportsStarted = [] { ClinicalStartupNotices::dismiss(kTransportNoticeId); };
        context.revokePrivilegedGrants = [guard = _guard] { guard->revokeGrants(); };
        // The dental modules' registry authority: this store's clinic (its primary tenant
        // namespace) and registry tenant, and the store that holds the resolver.
        context.admissionRoster = _admissionRoster;
        if (LocalDbService* db = _db) {
            context.dentalAuthorityBinding = [db] {
                return RegistryDentalAuthorityLocalBinding::fromSettings([db](const QString& key) { return db->getSetting(key); });
            };
            context.configureDentalModuleAuthorityResolver = [db](std::shared_ptr<const DentalModuleAuthorityResolver> r) {
                db->configureDentalModuleAuthorityResolver(std::move(r));
            };
        }
        context.clearDentalRuntime = [dental = _dentalRuntime] { dental->clear(); };
        RegistryRuntimeWiring::configureRegistryRuntime(context, *_holders);
        _guard->setRegistryLifecycle(_holders->lifecycle());
        // Presence is checked against the key this installation enrolled with the registry.
        if (const std::shared_ptr<RegistryRuntime> runtime = _holders->runtime()) {
            const std::shared_ptr<SecureRegistryEnrolledPresenceKeyStore> keys = runtime->services().presenceKeys;
            _guard->setRegisteredPresenceKey(
                [keys](const RegistrySession& session) { return keys->keyFor(session.deviceId); });
        }
        _registryConfigured = true;
    }
    BootTrace::mark(QString::fromLatin1(ClinicalSyncServices::kDriveStage));
    BootTrace::mark(QString::fromLatin1(ClinicalSyncServices::kLanStage));
}

MeltarisApp::Callbacks ClinicServices::composeScreens()
{
    MeltarisApp::Callbacks callbacks;
    composeRuntimeCalls(callbacks);
    composeAccessGate(callbacks);
    composeHomeFigures(callbacks);
    // Settings and the home menu share the one log-out; forgetting the device also lets go of
    // this installation's registry binding, so that the next setup enrols anew.
    composeDriveAccess();
    composeSettings(callbacks);
    composeDeviceRoster(callbacks);
    composeHomeAndSync(callbacks);
    if (_db)
        composeRecordScreens(callbacks);
    return callbacks;
}

// The runtime's calls the shell makes: the gate's authorization, the dental runtime's resume,
// the registry refresh on resume, Drive's flush and activity, the adoption's retry.
void ClinicServices::composeRuntimeCalls(MeltarisApp::Callbacks& callbacks)
{
    ClinicalRuntimeAuthorization* authorization = _runtimeAuthorization.get();
    if (!_authorizationCalls)
        _authorizationCalls = std::make_shared<AuthorizationCalls>();
    callbacks.applyRuntimeAuthorization = [authorization, calls = _authorizationCalls](std::optional<ClinicOperatingMode> mode) {
        if (!calls->enter())
            return;
        struct Leave {
            AuthorizationCalls& calls;
            ~Leave() { calls.leave(); }
        } leave{*calls};
        authorization->apply(mode);
    };
    RegistryRuntimeHolders* holders = _holders;
    GoogleDriveSyncService* drive = &_sync->drive();
    callbacks.resumeDentalRuntime = [dental = _dentalRuntime] { dental->resume(Clock::system().now()); };
    callbacks.dentalRuntime = _dentalRuntime;
    callbacks.refreshRegistryOnResume = [holders, drive] {
        try {
            if (const auto lifecycle = holders->lifecycle()) {
                lifecycle->refresh();
                (void)lifecycle->requireFreshTransportLease();
                drive->reportUserActivity();
            }
        } catch (...) {
            // The next gate pass decides.
        }
    };
    // Paused or hidden: the pending events go to Drive (a stopped sync does nothing); a press
    // anywhere while the clinic is governed counts as activity, which brings a pull forward.
    callbacks.flushDrive = [drive] { (void)drive->flushPendingEvents(); };
    callbacks.reportUserActivity = [drive] { drive->reportUserActivity(); };
    // The attachment adoptions a crash left staged, retried after each confirmed pass.
    callbacks.retryMediaRecoveryAdoptionStaging = [staging = _adoptionStaging] {
        (void)staging->retryMediaRecoveryAdoptionStaging();
    };

}

// The staff roster's backend, the access gate and the registry set-up, sign-in and account
// deletion it offers, and the registry generation's subscriptions.
void ClinicServices::composeAccessGate(MeltarisApp::Callbacks& callbacks)
{
    RegistryRuntimeHolders* holders = _holders;
    // The staff roster lives in this device's settings; the access log joins with its store.
    ClinicUserComposition::install(*_staff, *_db, *_guard);

    // The gate restores the registry sign-in this device kept (a restart finds it again).
    const std::shared_ptr<RegistryRuntime> registryRuntime = _holders->runtime();
    callbacks.accessGate = std::make_shared<LocalAccessGateEnvironment>(
        *_db, *_holders, _registryConfigured, registryRuntime ? registryRuntime->services().googleAuth : nullptr);
    // The gate's account notice, "Sign in now": out of the registry, then its interactive Google
    // sign-in without Drive access (the same two calls as the Settings account move).
    callbacks.signInAgain = [holders] {
        const std::shared_ptr<RegistryRuntime> runtime = holders->runtime();
        if (!runtime || !runtime->services().googleAuth)
            throw StateError(QStringLiteral("registry_runtime_unavailable"));
        const std::shared_ptr<RegistryGoogleAuthCoordinator> googleAuth = runtime->services().googleAuth;
        googleAuth->signOut();
        (void)googleAuth->signInForRegistryAndDrive(false);
    };
    callbacks.registryConfigured = _registryConfigured;
    {
        RegistrySyncSetupServices::Parts setup;
        setup.device = callbacks.accessGate;
        setup.registryConfigured = _registryConfigured;
        setup.setup = _holders->setup();
        if (const std::shared_ptr<RegistryRuntime> runtime = _holders->runtime()) {
            setup.googleAuth = runtime->services().googleAuth;
            setup.authClient = runtime->services().authClient;
        }
        callbacks.setupServices = std::make_shared<RegistrySyncSetupServices>(std::move(setup));
    }
    callbacks.accountDeletion = AccountDeletionRegistry::over(*_holders);
    callbacks.subscribeGenerationChanges = [holders](std::function<void()> changed) {
        const auto lifecycle = holders->lifecycle();
        return lifecycle ? lifecycle->subscribeGenerationChanges([changed](const RegistryGenerationChange&) { changed(); }) : 0;
    };
    callbacks.unsubscribeGenerationChanges = [holders](int handle) {
        if (const auto lifecycle = holders->lifecycle())
            lifecycle->unsubscribe(handle);
    };
}

void ClinicServices::composeHomeFigures(MeltarisApp::Callbacks& callbacks)
{
    if (_db) {
        // The store room: its screens and the home dashboard's figures read the one store.
        auto stock = std::make_shared<StockStore>(*_db);
        callbacks.stock = stock;
        callbacks.figures = std::make_shared<LocalDbHomeVisitFigures>(*_db, [stock] {
            const StockAlerts alerts = stock->alerts();
            return std::make_pair(alerts.expiringBatches, alerts.lowItems);
        });
    } else {
        callbacks.figures = std::make_shared<EmptyHomeVisitFigures>();
    }
}

// The store's registry device calls: forgetting the device releases it at the registry with a
// request signed by the device key before the local binding goes; this device's Drive account is
// reported; Settings touches this device's entry on every load, and so does a Drive sync pulse
// from another Google account. Then this device's Drive access and Drive sync.
void ClinicServices::composeDriveAccess()
{
    RegistryRuntimeHolders* holders = _holders;
    const std::shared_ptr<RegistryRuntime> registryRuntime = _holders->runtime();
    RegistryCloudDevices::Parts cloudParts;
    cloudParts.db = _db;
    cloudParts.hosted = _registry.hasSupabaseCredentials();
    cloudParts.administration = [holders] { return holders->administration(); };
    P2PSyncManager* lanPeers = &_sync->p2p();
    cloudParts.broadcast = [lanPeers](const QString& type, const JsonObject& payload) {
        (void)lanPeers->broadcastUpdate(type, payload);
    };
    _cloudDevices = std::make_shared<RegistryCloudDevices>(std::move(cloudParts));
    // This device's Drive connection: the registry's Google sign-in and, when the build has
    // one, the desktop client.
    if (registryRuntime) {
        GoogleSignInSettings signIn = _registry.googleSignInSettings();
        if (_platform.googleLoopbackPort)
            signIn.loopbackPort = *_platform.googleLoopbackPort;
        DriveAccessWiring::install(_sync->driveAuth(), *_db, _storage, *_transportAuthorization, registryRuntime, signIn,
                                   GoogleDriveSettings::fromBuild(),
                                   _browser);
        DriveAccessWiring::installAccountCoordinator(*_db, &_sync->p2p());
        DriveSyncWiring::install(_sync->drive(), _sync->driveAuth(), *_db, *_transportAuthorization, *_holders,
                                 _admissionRoster, GoogleDriveSettings::fromBuild(), _driveMediaBackup, _driveErasure,
                                 [recovery = std::weak_ptr<LocalDbMediaRecovery>(_mediaRecovery)] {
                                     if (const auto r = recovery.lock())
                                         r->signaling().noteRemoteMediaChanged();
                                 },
                                 _cloudDevices);
    }
}

// The Settings page's services: LAN and Drive, the registry's account move, this device's entry
// at the registry, the release of its binding and the account deletion.
void ClinicServices::composeSettings(MeltarisApp::Callbacks& callbacks)
{
    RegistryRuntimeHolders* holders = _holders;
    const std::shared_ptr<RegistryRuntime> registryRuntime = _holders->runtime();
    SettingsWiring::Parts settings;
    settings.lan = &_sync->p2p();
    settings.driveAuth = &_sync->driveAuth();
    {
        GoogleDriveSyncService* driveSync = &_sync->drive();
        settings.clearDriveToken = [driveSync] { driveSync->clearClientCachedToken(); };
        settings.clearDriveError = [driveSync] { driveSync->clearClientLastError(); };
    }
    settings.registryRuntime = _holders->runtime() != nullptr;
    if (registryRuntime) {
        // The clinic account move: the registry's rebind coordinator and Google sign-in, then
        // this device's Drive consent for the new account.
        RegistryAccountMovePort::Sources move;
        move.administration = [holders] { return holders->administration(); };
        const auto googleAuth = [holders]() -> std::shared_ptr<RegistryGoogleAuthCoordinator> {
            const std::shared_ptr<RegistryRuntime> runtime = holders->runtime();
            if (!runtime || !runtime->services().googleAuth)
                throw StateError(QStringLiteral("registry_runtime_unavailable"));
            return runtime->services().googleAuth;
        };
        move.signOut = [googleAuth] { googleAuth()->signOut(); };
        // The new account's registry sign-in; Drive is asked for after the claim.
        move.signIn = [googleAuth] { (void)googleAuth()->signInForRegistryAndDrive(false); };
        GoogleDriveAuthService* drive = &_sync->driveAuth();
        move.driveConsent = [drive] { return drive->ensureAccessToken(true); };
        settings.accountMove = std::make_shared<RegistryAccountMovePort>(std::move(move));
    }
    const std::shared_ptr<RegistryCloudDevices> cloudDevices = _cloudDevices;
    // This device's Drive account is reported to the registry through its device calls.
    _hostedCalls->setCloudDevices(cloudDevices);
    settings.touchRegistryDevice = [cloudDevices](const QString& name) {
        (void)cloudDevices->registerOrTouchCurrentDeviceWithCloud(name);
    };
    settings.releaseLocalRegistryBinding = [holders] {
        if (const std::shared_ptr<RegistrySetupCoordinator> setup = holders->setup(); setup && setup->isConfigured())
            setup->releaseDeviceBinding();
    };
    settings.accountDeletion = AccountDeletionRegistry::over(*_holders);
    callbacks.settings = std::make_shared<const SettingsEnvironment>(SettingsWiring::forLocalDb(*_db, std::move(settings)));
}

void ClinicServices::composeDeviceRoster(MeltarisApp::Callbacks& callbacks)
{
    RegistryRuntimeHolders* holders = _holders;
    P2PSyncManager* lanPeers = &_sync->p2p();
    // The Devices section: the registry's roster and administrator actions; the standing the
    // roster shows is stored the way the log-out stores it.
    const std::function<void(bool)> storeAdmin = DeviceExit::portForLocalDb(*_db).setAdmin;
    // The roster's word on this device's standing is stored only when it differs: every
    // store tells the Settings page, which builds its Devices section, which reads the
    // roster again.
    LocalDbService* db = _db;
    // The last roster is kept in this device's copy of the clinic's device list, so that it
    // is there while the registry cannot be reached, also after a restart.
    // Over the administration objects the holders publish (read at each call, so a rewiring is seen).
    std::function<std::shared_ptr<RegistryAdministrationServices>()> administration;
    if (_holders->runtime())
        administration = [holders] { return holders->administration(); };
    DeviceRosterPort roster = DeviceRosterPort::forAdministration(administration, _registryConfigured, [storeAdmin, db](bool admin) {
        if (!storeAdmin)
            return;
        const bool stored = db->getSetting(QStringLiteral("is_admin")).value_or(QString()) == QLatin1String("true");
        if (stored != admin)
            storeAdmin(admin);
    }, DeviceRosterPort::storeFor(*db));
    // A device that asked to join over the local network hears the outcome there too.
    roster.sendAccessResponse = [lanPeers](const QString& deviceId, const QString& status) {
        (void)lanPeers->sendAccessResponse(deviceId, status);
    };
    // A device's standing changed here: the roster is read again, and the peers on the local
    // network are told the list changed (they read it too). Weakly: the port outlives the sync
    // services, whose reads end with them.
    if (const std::weak_ptr<SyncAdmissionRosterReads> reads = _sync->rosterReads(); !reads.expired())
        roster.standingChanged = [reads, cloud = std::weak_ptr<RegistryCloudDevices>(_cloudDevices)] {
            if (const auto held = reads.lock())
                (void)held->readNow();
            if (const auto devices = cloud.lock())
                devices->offerDeviceList();
        };
    callbacks.deviceRoster = std::make_shared<const DeviceRosterPort>(std::move(roster));
}

// Home, "Sync now", the LAN's access requests, the doctor's desk services and the tutorial's
// language.
void ClinicServices::composeHomeAndSync(MeltarisApp::Callbacks& callbacks)
{
    callbacks.home = std::make_shared<LocalHomeDashboardData>(*_db, callbacks.figures, callbacks.settings->exit);
    callbacks.manualSync = std::make_shared<LocalManualSyncPort>(
        *_db, _sync->driveAuth(), _sync->drive(), _sync->p2p(),
        [recovery = std::weak_ptr<LocalDbMediaRecovery>(_mediaRecovery)](int limit) {
            const auto r = recovery.lock();
            return r ? r->drainMediaRecoveryQueue(limit) : MediaRecoveryDrainReport{};
        },
        [reads = std::weak_ptr<SyncAdmissionRosterReads>(_sync->rosterReads())] {
            if (const auto held = reads.lock())
                (void)held->readNow();
        });
    {
        P2PSyncManager* p2p = &_sync->p2p();
        callbacks.subscribeAccessRequests = [p2p](std::function<void(const JsonObject&)> listener) {
            return p2p->subscribeAccessRequests(std::move(listener));
        };
        callbacks.unsubscribeAccessRequests = [p2p](int handle) { p2p->unsubscribeAccessRequests(handle); };
    }
    callbacks.documents = _documents;
    callbacks.noteTemplates = _noteTemplates;
    callbacks.drugCatalogue = _drugCatalogue;
    callbacks.readTutorialLanguage = [db = _db] { return db->preferences().getString(QStringLiteral("tutorial_language")); };
    callbacks.writeTutorialLanguage = [db = _db](const QString& value) {
        db->preferences().setString(QStringLiteral("tutorial_language"), value);
    };
}

// The record screens' services over the open database: the problem list, the patients, the
// prescriptions, the front desk's pages, the visits, the directory and sync diagnostics.
void ClinicServices::composeRecordScreens(MeltarisApp::Callbacks& callbacks)
{
    // The problem list, also read by the record hub's section.
    callbacks.problems = ProblemListWiring::forLocalDb(*_db, *_staff);
    callbacks.patients = PatientScreensWiring::forLocalDb(
        *_db, [recovery = std::weak_ptr<LocalDbMediaRecovery>(_mediaRecovery)](const QString& path, const QByteArray& bytes) {
            if (const auto r = recovery.lock())
                r->signaling().broadcastMedia(path, bytes);
        },
        _textRecognizer);
    callbacks.patients.hub.conditions = callbacks.problems;
    // The front desk's pages that open a patient's record still read it from here.
    PatientScreensEnvironment::install(callbacks.patients);
    callbacks.prescriptions = PrescriptionScreensWiring::forLocalDb(*_db, *_drugCatalogue, *_staff);
    // Built by the database step; a start-up whose database step was replaced builds them here.
    if (!_frontDesk)
        _frontDesk = std::make_unique<FrontDeskServices>(*_db, _browser, *_guard);
    FrontDeskServices& desk = *_frontDesk;
    callbacks.billing = desk.billing();
    callbacks.billingHost = std::make_shared<const BillingScreenHost>(BillingRoutes::programHost(_db));
    callbacks.bus = _db->eventBus();
    callbacks.attachmentRecovery = _adoption;
    if (!_privacy)
        _privacy = std::make_unique<PrivacyServices>(*_db);
    callbacks.privacy = std::make_shared<const PrivacyScreensServices>(_privacy->screens());
    const auto todays = std::make_shared<const TodaysAppointmentsEnvironment>(TodaysAppointmentsWiring::forLocalDb(
        *_db, &desk.holidays(), desk.appointments(), desk.launcher(), desk.templates()));
    callbacks.todaysAppointments = todays;
    MessagingScreensEnvironment messaging =
        MessagingScreensWiring::forLocalDb(*_db, desk.launcher(), desk.templates(), desk.appointments());
    // The messaging menu's "Today's follow-ups" is the front desk's day.
    messaging.followUpsScreen = [todays]() -> QWidget* { return new TodaysAppointmentsScreen(*todays); };
    callbacks.messaging = std::make_shared<const MessagingScreensEnvironment>(std::move(messaging));
    callbacks.queue = std::make_shared<const OpdQueueScreensEnvironment>(OpdQueueScreensWiring::forLocalDb(*_db));
    callbacks.backup = std::make_shared<const BackupScreensEnvironment>(
        BackupScreensWiring::forLocalDb(*_db, _admissionRoster, _rosterRefresh));
    callbacks.visits = VisitScreensWiring::forLocalDb(*_db, {_noteTemplates, _teleconsult, _staff});
    callbacks.directory = PatientDirectoryWiring::forLocalDb(*_db, *_guard, *_staff);
    {
        SyncDiagnosticsWiring::Parts diagnostics;
        diagnostics.lan = &_sync->p2p();
        diagnostics.registryConfigured = _registryConfigured;
        diagnostics.driveAuth = &_sync->driveAuth();
        diagnostics.drive = &_sync->drive();
        diagnostics.cloudDevices = _cloudDevices;
        diagnostics.mediaRecovery = _mediaRecovery;
        callbacks.syncDiagnostics = std::make_shared<const SyncDiagnosticsEnvironment>(
            SyncDiagnosticsWiring::forLocalDb(*_db, std::move(diagnostics)));
    }
}
