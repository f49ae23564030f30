#pragma once

#include "app_startup_disposition.h"
#include "clinical_service_initializers.h"
#include "screens/app_root_view.h"
#include "services/registry/supabase_config.h"

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class AuthorizationAwareClinicalRuntime;
class ClinicalResourceCapabilityPublication;
class ClinicalRuntimeAuthorization;
class ClinicalTransportAuthorization;
class SyncAdmissionRoster;
class DeviceKeyGateway;
class ExternalUrlLauncher;
class LocalDbService;
class MeltarisApp;
class ProtocolV2Crypto;
class RegistryCloudDevices;
class RegistryRuntimeHolders;
class SecureStorage;
class SerializedSecureStorage;
class ClinicalSyncServices;
class LocalDbMediaRecovery;

// The application's main: shows the boot splash at once, prepares the process-wide crypto objects
// and the database service's hooks, then runs the start-up sequence on a start-up task (never on
// the UI thread) and shows its one outcome in the window's root view: the clinical application,
// the failure screen (naming the stage start-up stopped at) or the unsupported-platform screen.
// It stays alive while its start-up task runs (the task uses it), and deletes itself once the
// window is gone and the task has ended. At the program's end (the last window closed, the event
// loop returning) it stops its services in order before the background tasks are waited for, and
// goes with the window at once, its threads joined, then closes the database.
class HalvyraMain : public QObject {
    Q_OBJECT
public:
    struct Options {
        LocalDbService* database = nullptr;                // default LocalDbService::instance()
        std::shared_ptr<SecureStorage> secureStorage;      // default the desktop's Secret Service
        std::shared_ptr<DeviceKeyGateway> deviceKeys;      // default the resilient gateway over the window's channel
        std::optional<SupabaseConfig> registry;            // default the build's settings
        RegistryRuntimeHolders* registryHolders = nullptr; // default the process's
        // Lets tests replace an initialiser (for example a failing migration).
        std::function<void(ClinicalServiceInitializers&)> adjustInitializers;
        // A route pushed over the first one when the clinical screens show (empty: none).
        QString openRoute;
        // The browser of the Google sign-in (default the desktop's).
        std::shared_ptr<ExternalUrlLauncher> browser;
        // The sign-in's loopback port (default the fixed one; a test takes any free port, 0).
        std::optional<quint16> googleLoopbackPort;
        // Sees each step of the program's end as it is done ("authorization", "transports",
        // "background", "database"); for tests.
        std::function<void(const QString& step)> observeShutdown;
    };

    HalvyraMain(QMainWindow* window, Options options);
    ~HalvyraMain() override;

    void start();

    AppRootView* rootView() const { return _root; }
    MeltarisApp* clinicalApp() const;
    std::optional<AppStartupDisposition> disposition() const { return _disposition; }
    ClinicalRuntimeAuthorization& runtimeAuthorization() const { return *_runtimeAuthorization; }
    AuthorizationAwareClinicalRuntime& authorizedClinicalRuntime() const { return *_authorizedRuntime; }
    // No application of the runtime authorization starts after this; returns once those still
    // running off the UI thread have ended (leaving a screen stops the transports without
    // waiting). Whoever owns the registry holders calls it before they go.
    void finishAuthorizationCalls();

Q_SIGNALS:
    void finished(AppStartupDisposition disposition);
    // The first frame of the access gate was painted.
    void gatePainted();

private:
    ClinicalServiceInitializers buildInitializers();
    void initializeRegistry();
    void showClinical();
    void showFailure();
    // The event loop is ending: the services stop, then the background tasks are waited for.
    void applicationQuitting();
    // The program's end, once: no authorization call left running, the registry's objects
    // released, the transports stopped and their lease revoked, then the thread pool's tasks, the
    // capability publications and the media recovery's work ended.
    void stopServices();
    void observeShutdown(const char* step);

    QPointer<QMainWindow> _window;
    Options _options;
    LocalDbService* _db;
    RegistryRuntimeHolders* _holders;
    SupabaseConfig _registry;
    std::unique_ptr<ProtocolV2Crypto> _crypto;
    std::shared_ptr<SerializedSecureStorage> _storage;
    std::shared_ptr<DeviceKeyGateway> _deviceKeys;
    std::unique_ptr<ClinicalTransportAuthorization> _transportAuthorization;
    std::shared_ptr<SyncAdmissionRoster> _admissionRoster;
    std::function<bool()> _rosterRefresh;  // the admission roster read again from the registry
    std::unique_ptr<ClinicalSyncServices> _sync;
    // Media recovery over the database service (its hooks hold it weakly).
    std::shared_ptr<LocalDbMediaRecovery> _mediaRecovery;
    // The store's registry device calls (touch, list, Drive account), once the screens are wired.
    std::shared_ptr<RegistryCloudDevices> _cloudDevices;
    std::unique_ptr<AuthorizationAwareClinicalRuntime> _authorizedRuntime;
    std::unique_ptr<ClinicalRuntimeAuthorization> _runtimeAuthorization;
    // The capability receipt's publications (the database service's runtime hooks run it too).
    std::shared_ptr<ClinicalResourceCapabilityPublication> _capabilityPublication;
    // Applications of the runtime authorization still running off the UI thread (a screen that
    // is left stops the transports without waiting): finishAuthorizationCalls waits for them.
    struct AuthorizationCalls;
    std::shared_ptr<AuthorizationCalls> _authorizationCalls;
    QPointer<AppRootView> _root;
    // AdminService's binding to this main's database (0: none yet); it ends with the window.
    int _adminServiceBinding = 0;
    bool _windowGone = false;
    // Set once the start-up's work on the pool has returned (it no longer reaches this main).
    std::shared_ptr<std::atomic<bool>> _startupWorkEnded = std::make_shared<std::atomic<bool>>(false);
    bool _quitting = false;  // the event loop has returned: nothing is deleted later
    bool _servicesStopped = false;
    bool _registryConfigured = false;
    std::optional<AppStartupDisposition> _disposition;
};
