#pragma once

#include "screens/account_deletion_help.h"
#include "screens/clinical_document_screens_environment.h"
#include "screens/directory/patient_directory_environment.h"
#include "screens/patients/patient_screens_environment.h"
#include "screens/prescriptions/prescription_screens_environment.h"
#include "screens/visits/visit_screens_environment.h"
#include "services/access_gate/clinic_operating_mode.h"
#include "services/attachment_recovery/media_recovery_adoption_command.h"

#include <QHash>
#include <QStringList>
#include <QVariant>
#include <QWidget>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class AccessGateEnvironment;
class AppEventBus;
class AuthWrapper;
class BillingService;
struct BillingScreenHost;
class ClinicalNavigator;
class HomeDashboardData;
class JsonObject;
class HomeVisitFigures;
class ManualSyncPort;
class NoteTemplateStore;
class StockStore;
struct BackupScreensEnvironment;
struct DeviceRosterPort;
struct MessagingScreensEnvironment;
struct PrivacyScreensServices;
struct SettingsEnvironment;
struct OpdQueueScreensEnvironment;
struct SyncDiagnosticsEnvironment;
struct TodaysAppointmentsEnvironment;
class DentalContributionScopes;
class DentalRepositoryRuntime;
class DrugDatabaseService;
class SyncSetupServices;

// The root of the clinical application: the navigator with its named routes (the initial route
// "/" is the access gate, "/home" the same; "/setup" the device setup screen; "/design-gallery" the design system's component
// gallery on sample data), Escape as back, the device's current operating mode
// as the gate reports it, and the application's life-cycle: a resume (Active again after any
// other state; on a desktop, the window getting the focus back) while the mode is
// `registryGoverned` refreshes the registry in the background; a pause (leaving Active) or the
// program quitting asks Drive to flush; a pointer press while `registryGoverned` counts as Drive
// activity.
class MeltarisApp : public QWidget {
    Q_OBJECT
public:
    struct Callbacks {
        // Synchronous; run off the UI thread (the runtime authorization).
        std::function<void(std::optional<ClinicOperatingMode>)> applyRuntimeAuthorization;
        // Synchronous and quick; run on the UI thread at every resume, before the registry
        // refresh and whatever the mode: the dental runtime's writers expire when their deadline
        // has passed, then its appointment and specialty link-repair workers are asked to run.
        std::function<void()> resumeDentalRuntime;
        // Synchronous, failures swallowed; run off the UI thread.
        std::function<void()> refreshRegistryOnResume;
        std::function<void()> flushDrive;
        std::function<void()> reportUserActivity;
        // Synchronous; run off the UI thread once the frame showing a `registryGoverned` pass
        // has been drawn, its failure ignored: retries the attachment adoptions a crash left
        // staged, under the database binding current then.
        std::function<void()> retryMediaRecoveryAdoptionStaging;
        // The access gate's device and registry (the program always gives one; without it the
        // root route says that the access check could not start and opens nothing).
        std::shared_ptr<AccessGateEnvironment> accessGate;
        // "Sign in now" of the gate's account notice: signs out of the registry and runs the
        // interactive Google sign-in for it. Synchronous; run off the UI thread.
        std::function<void()> signInAgain;
        bool registryConfigured = false;
        // What the device setup screen drives (null: a build that cannot set a device up).
        std::shared_ptr<SyncSetupServices> setupServices;
        // The registry side of "Request account deletion" on the setup screen (empty: no account).
        std::function<AccountDeletionHelp::Registry()> accountDeletion;
        std::function<int(std::function<void()>)> subscribeGenerationChanges;
        std::function<void(int)> unsubscribeGenerationChanges;
        // What the home dashboard reads, its manual sync and the visit stores' figures.
        std::shared_ptr<HomeDashboardData> home;
        std::shared_ptr<ManualSyncPort> manualSync;
        std::shared_ptr<HomeVisitFigures> figures;
        // LAN access requests for the dashboard's administrator notice (none without LAN).
        std::function<int(std::function<void(const JsonObject&)>)> subscribeAccessRequests;
        std::function<void(int)> unsubscribeAccessRequests;
        // The lab, certificate and consent pages' services (the patient record hub opens them).
        ClinicalDocumentScreensEnvironment documents;
        // The patient screens (registration, the record hub and its sections), the patient
        // directory and the problem list the hub opens.
        PatientScreensEnvironment patients;
        PatientDirectoryEnvironment directory;
        ProblemListEnvironment problems;
        // The visit note's services (opened from the hub, the timeline and the day's list) and
        // the note template library's store ("/note-templates").
        VisitScreensEnvironment visits;
        std::shared_ptr<NoteTemplateStore> noteTemplates;
        // The prescription pages' services and the device's drug catalogue (Settings' medicine
        // catalogue tile; none: the tile stays empty).
        PrescriptionScreensEnvironment prescriptions;
        std::shared_ptr<DrugDatabaseService> drugCatalogue;
        // The dental repository runtime, whose publication the dental contribution scopes follow
        // (none: the scopes follow an empty runtime of the app's own).
        std::shared_ptr<DentalRepositoryRuntime> dentalRuntime;
        // The tutorial's stored language ("hi" or "en").
        std::function<std::optional<QString>()> readTutorialLanguage;
        std::function<void(const QString&)> writeTutorialLanguage;
        // The billing pages' service (the dashboard route and the patient record hub's bill
        // form and history; none: those pages do not open).
        std::shared_ptr<BillingService> billing;
        std::shared_ptr<const BillingScreenHost> billingHost;
        // Where the database's changes are announced (the home dashboard and the billing pages
        // follow them; none: they follow no change).
        AppEventBus* bus = nullptr;
        // What the screens of these areas are built over (none: their routes open the page of
        // a part this build lacks).
        std::shared_ptr<const MessagingScreensEnvironment> messaging;
        std::shared_ptr<const TodaysAppointmentsEnvironment> todaysAppointments;
        std::shared_ptr<const OpdQueueScreensEnvironment> queue;
        std::shared_ptr<const SyncDiagnosticsEnvironment> syncDiagnostics;
        std::shared_ptr<const SettingsEnvironment> settings;
        // The privacy pages' services (the composition's; none: those pages do not open).
        std::shared_ptr<const PrivacyScreensServices> privacy;
        // The store room (Home's status overview and the Settings tile; none: neither opens it).
        std::shared_ptr<StockStore> stock;
        // The Settings page's backup file tiles and its Devices section (none: an empty
        // environment and port, whose actions report that they cannot run).
        std::shared_ptr<const BackupScreensEnvironment> backup;
        std::shared_ptr<const DeviceRosterPort> deviceRoster;
        // What the Settings tile's attachment review adopts with (none: the tile says the
        // review needs an authorized registry session).
        std::shared_ptr<const MediaRecoveryAdoptionCommand::Services> attachmentRecovery;
    };

    static const QStringList& routeNames();
    // Fills the Settings page's slots whose owners are part of this build, over the services in
    // `callbacks` (the program's composition; tests of the page run it too); the medicine
    // catalogue's tile only with a catalogue.
    static void installSettingsTiles(const Callbacks& callbacks);

    explicit MeltarisApp(Callbacks callbacks, QWidget* parent = nullptr);
    // What the composition gave the screens.
    const Callbacks& callbacks() const { return _callbacks; }
    ~MeltarisApp() override;

    ClinicalNavigator* navigator() const { return _navigator; }
    // Pushes the named route; false for an unknown name.
    bool pushNamed(const QString& route, std::function<void(std::optional<QVariant>)> onPopped = nullptr);
    QWidget* buildRoute(const QString& route);
    std::optional<ClinicOperatingMode> currentMode() const { return _mode; }

    // Applies a gate pass: the runtime authorization runs off the UI thread; on success the mode
    // becomes current. `done` receives the failure (or null) on the UI thread.
    void applyAuthorization(std::optional<ClinicOperatingMode> mode, std::function<void(std::exception_ptr)> done = nullptr);
    void handleApplicationState(Qt::ApplicationState state);
    // The home dashboard's way to a screen or route by name.
    // `onPopped` runs when the page opened closes.
    void openFromHome(const QString& name, std::function<void(std::optional<QVariant>)> onPopped = nullptr);
    // Back to the root route, whose gate checks the device again.
    void returnToGate();
    AuthWrapper* accessGate() const;

Q_SIGNALS:
    void modeChanged();
    void gateFirstPainted();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Callbacks _callbacks;
    // The dental contribution scopes, above the navigator.
    std::unique_ptr<DentalContributionScopes> _dentalScopes;
    ClinicalNavigator* _navigator;
    std::optional<ClinicOperatingMode> _mode;
    bool _retryAfterFrame = false;  // a confirmed pass waits for its frame to retry the staged adoptions
    bool _paused = false;           // the window left Active; the next Active is a resume
    void flushDriveInBackground();
    // Makes a gate pass's mode current; a `registryGoverned` pass also posts the staging retry.
    void takeMode(std::optional<ClinicOperatingMode> mode);
    void resumeDentalRuntime();
    QWidget* buildHome();
    QWidget* buildSetup();
    QWidget* buildSettings();
    void openTutorial(std::function<void()> finished);
};
