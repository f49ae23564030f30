#pragma once

#include "services/home/home_dashboard_data.h"
#include "services/home/manual_sync_run.h"
#include "services/sync/sync_quarantine_retry_scheduler.h"
#include "widgets/clinical/clinical_status_tone.h"

#include <QPointer>
#include "services/app_event_subscription.h"

#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>
#include <optional>

class AppEventBus;
class ClinicalOdometer;
class QVBoxLayout;

// The clinic's home dashboard: the clinic's name, today's appointment count as a large number,
// a status overview (access, the establishment registration, the store room, record uploads),
// the module cards, quick actions and the menu (access requests, sync now, the desktop widget,
// refresh, settings, switch user, log out). Loads run off the UI thread and each applies only
// while the screen is shown; the 5 s, 3,600 s and 15 s timers run on the event loop and stop
// with the screen. The registration card is read at start as well as on Refresh.
class HomeScreen : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::shared_ptr<HomeDashboardData> data;
        std::shared_ptr<ManualSyncPort> sync;
        // Opens a screen or a named route above the dashboard ("/desktop-widget", "settings",
        // "patients", ...); the root application decides what stands behind each name.
        std::function<void(const QString& name)> open;
        // Opens like `open`, and `onClosed` runs once the opened page has been popped (the
        // navigator's pop callback). None: `open` is used and nothing runs after the page closes.
        std::function<void(const QString& name, std::function<void()> onClosed)> openThen;
        // Replaces the current route with "/" after a log out.
        std::function<void()> returnToGate;
        // True while the application is in the foreground and the dashboard's route is on top.
        std::function<bool()> isForegroundAndTop;
        // Shows the guided tutorial once on this device; its finish action is given.
        std::function<void(std::function<void()> finish)> openTutorial;
        // The update service's start-up hook, run once updateHookMs after the dashboard opens if
        // the dashboard has not gone by then. None: UpdateService::listen().
        std::function<void()> updateHook;
        // Makes the hook's single-shot timer. None: the program's Qt timer.
        std::function<std::unique_ptr<SyncQuarantineRetryScheduler::Timer>()> updateHookTimer;
        // Where the database's changes are announced (the profile, the store room, today's
        // appointments, the administrator standing, the Drive account). None: the dashboard
        // follows no change.
        AppEventBus* bus = nullptr;
        int updateHookMs = 5'000;
        int driveWarningMs = 3'600'000;
        int accessRequestMs = 15'000;
        // Access requests ({device_id, device_name}) heard over LAN, from any thread; the handle
        // is given back to unsubscribe. None: no LAN in this build.
        std::function<int(std::function<void(const JsonObject&)>)> subscribeAccessRequests;
        std::function<void(int)> unsubscribeAccessRequests;
    };

    struct Chip {
        QString text;
        ClinicalStatusTone tone = ClinicalStatusTone::neutral;
        QString body;
    };

    explicit HomeScreen(Options options, QWidget* parent = nullptr);
    ~HomeScreen() override;

    // Texts of the status cards, by their inputs.
    static Chip accessChip(bool admin, int pendingRequests, bool requestsUnreadable);
    // None when no registration card is shown.
    static std::optional<Chip> registrationChip(std::optional<int> days, bool unreadable);
    static std::optional<Chip> storeRoomChip(int expiringBatches, int lowItems);
    static Chip backupChip(HomeBackupState state);
    // The notice an administrator sees when a pending device asks to join.
    static QString accessRequestNotice(const QString& deviceName);
    // What the dashboard does with one access request (on the UI thread; exposed for tests).
    void onAccessRequest(const JsonObject& request);
    static QString heroLabel(int count) { return QString::number(count) + QStringLiteral(" appointments today. Open the day list."); }

    void syncNow();
    void refreshHome();
    void loadPendingAccessCount();
    // The 15 s timer's step (exposed for tests).
    void accessRequestTick();
    void driveAccountTick();

    bool isSyncing() const { return _syncing; }
    bool isAdmin() const { return _admin; }
    int pendingRequests() const { return _pendingRequests; }
    HomeBackupState backupState() const { return _backupState; }
    std::optional<int> registrationDays() const { return _registrationDays; }
    QString clinicTitle() const { return _clinicTitle; }
    QString deviceName() const { return _deviceName; }
    int todaysCount() const { return _todaysCount; }
    bool timersActive() const;
    QStringList moduleTitles() const;

Q_SIGNALS:
    void stateChanged();
    void syncFinished(const QString& message);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The widths at which the dashboard's layout changes: the hero's compact form, the status
    // cards' and the modules' column counts. A resize that changes it lays the page out again.
    int layoutKey() const;
    void start();
    void rebuild();
    // The body's Tab stops in creation order (the same order for the same layout).
    static QList<QWidget*> focusStops(QWidget* root);
    // Opens `name` and runs `onClosed` once that page has closed, while this dashboard lives.
    void openAndThen(const QString& name, std::function<void()> onClosed);
    void checkAdmin();
    void loadBackupState();
    void loadTexts();
    void loadRegistration();
    void loadFigures();
    void checkFirstRun();
    void showMenu();
    void confirmLogout();
    QWidget* buildHeader();
    // "Asha Rao (Assistant) signed in on <device>", or "Signed in on <device>" without a staff user.
    QString signedInText() const;
    static bool assistantSignedIn();
    QWidget* buildHero();
    QWidget* buildStatusOverview();
    QWidget* buildModules();

    Options _options;
    QVBoxLayout* _bodyLayout = nullptr;
    QPointer<QWidget> _body;
    int _builtLayout = -1;
    ClinicalOdometer* _odometer = nullptr;
    bool _admin = false;
    int _adminGeneration = 0;
    bool _syncing = false;
    QString _lastSyncResult;  // the last "Sync now" sentence, shown on the synchronization card
    QString _deviceName = QStringLiteral("Admin");
    QString _clinicTitle = QStringLiteral("Clinic Dashboard");
    std::optional<int> _registrationDays;
    int _lowItems = 0;
    int _expiringBatches = 0;
    bool _requestsUnreadable = false;
    bool _registrationUnreadable = false;
    int _todaysCount = 0;
    int _pendingRequests = 0;
    HomeBackupState _backupState = HomeBackupState::checking;
    bool _pendingLoadRunning = false;
    // The start-up hook's shot: stopped when the dashboard goes.
    std::unique_ptr<SyncQuarantineRetryScheduler::Timer> _updateTimer;
    bool _updateHookArmed = false;
    QTimer _driveWarningTimer;
    QTimer _accessTimer;
    int _accessSubscription = 0;
    AppEventSubscription _profileChanges;
    std::vector<AppEventSubscription> _appointmentChanges;
    bool _figuresQueued = false;
    AppEventSubscription _adminStanding;
    int _userListener = 0;
    AppEventSubscription _driveAccountChanges;
};
