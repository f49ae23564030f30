#pragma once

#include "screens/settings/device_roster_port.h"
#include "screens/settings/settings_environment.h"
#include "screens/settings/settings_tile_registry.h"
#include "services/drive/google_drive_auth_status.h"
#include "runtime/ui_task.h"
#include "services/drive/pending_drive_rebind.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_status_tone.h"

#include <QPointer>
#include <QWidget>
#include <exception>
#include <functional>
#include <map>
#include <optional>

class ClinicalPageHeader;
class ClinicalScaffold;
class QScrollArea;
class QVBoxLayout;

// The Settings page: who this device is, and where staff and administrators manage the clinic's
// devices, backups, Google Drive, the clinic key and the appearance. It owns its load, the
// administrator read generation and the busy flags; its sections hold the tiles of
// SettingsTileRegistry, so other areas add theirs without editing the page.
class SettingsScreen : public QWidget {
    Q_OBJECT
public:
    struct State {
        QString clinicId;
        QString deviceName;
        QString deviceId;
        bool admin = false;
        int adminReadGeneration = 0;
        std::optional<int> catalogueCount;
        std::optional<PendingDriveRebind> pendingMove;
        // None until read (the Drive card then says "Checking backup status").
        std::optional<GoogleDriveAuthStatus> drive;
        QString versionText;
        DeviceKeyCustody custody = DeviceKeyCustody::undecided;
        bool driveBusy = false;
        bool backupBusy = false;
        bool catalogueBusy = false;
        bool refreshing = false;
        bool loaded = false;
        // The one device whose approval, key delivery, promotion or revocation is running (empty:
        // none); kept across loads and rebuilds, so that a Devices section made again meanwhile
        // holds the others back too.
        QString deviceInAction;
        // The Devices section's last roster and whether the registry gave it: a section made
        // again starts from them while it reads the roster anew.
        QList<DeviceRosterPort::Row> rosterRows;
        bool rosterFromRegistry = false;
    };

    struct Options {
        SettingsEnvironment environment;
        // Default: SettingsTileRegistry::shared().
        SettingsTileRegistry* tiles = nullptr;
        std::function<bool(const QString& route)> pushRoute;
        std::function<void(QWidget* screen)> push;
        // Back to the root route with every other route removed (after log-out and forget).
        std::function<void()> returnToRoot;
        std::function<void()> openTutorial;
        std::function<void()> openClinicUsers;
    };

    explicit SettingsScreen(Options options);
    ~SettingsScreen() override;

    // The sentence for a failed registry ceremony (lower case, no final full stop).
    static QString describeRegistryFailure(const std::exception_ptr& failure, bool preparingAccountMove = false);
    // Registers the page's own tiles and the slots that other areas fill.
    static void registerOwnTiles(SettingsTileRegistry& registry);

    const State& state() const { return _state; }
    const SettingsEnvironment& environment() const { return _options.environment; }
    const Options& options() const { return _options; }

    // The page's pieces, for tiles of every area.
    // A neutral card: icon badge, title and text; tappable with `onTap`. From 520 wide the
    // trailing control (or a chevron when tappable) stands to the right, else below.
    QWidget* buildSettingTile(const QString& text, ClinicalIcon icon, const QString& title,
                              std::function<void()> onTap = nullptr, QWidget* trailing = nullptr,
                              ClinicalStatusTone tone = ClinicalStatusTone::info);
    // The tiles' icon badge (44 by 44) in `tone`, for cards that lay out their own body.
    static QWidget* buildTileBadge(ClinicalIcon icon, ClinicalStatusTone tone);
    // The snackbar while the page is shown; nothing otherwise.
    void showStatus(const QString& text, ClinicalStatusTone tone);
    // A confirmation (destructive kind when `destructive`) with a quiet "Cancel"; `confirmed`
    // runs only when the confirm button closed it.
    void confirmAction(const QString& confirmText, const QString& message, const QString& title,
                       std::function<void()> confirmed, bool destructive = false);
    void showCeremonyFailure(const std::exception_ptr& failure, const QString& action, bool preparingAccountMove = false,
                             const QString& trailing = QString());

    // The page's load: reads what the page shows off the UI thread and hands the state to `done`
    // on `context`'s thread. `earlier` supplies what the reads leave alone.
    static void requestSettings(QObject* context, const SettingsEnvironment& env, State earlier,
                                std::function<void(UiTask::Outcome<State>)> done);
    void loadSettings();
    // Reads the Drive status apart from the rest (it may wait on Google); loads are numbered and
    // only the newest is shown.
    void loadDriveStatus();
    void refreshSettings();
    void refreshAdminFlag();
    void setDriveBusy(bool busy);
    // Set while a backup, a check or a restore runs (the file tiles wait, the backup tile says so).
    void setBackupBusy(bool busy);
    // Set while the medicine catalogue imports (its tile says "Importing" and waits); the
    // tile is made again, the rest of the page stays.
    void setCatalogueBusy(bool busy);
    void setDeviceInAction(const QString& deviceId);
    void setRoster(const QList<DeviceRosterPort::Row>& rows, bool fromRegistry);

    // The actions of the page's own tiles.
    void confirmLogout();
    void confirmForgetDeviceId();
    void resetHumanSetupErrors();
    void rebindDriveAccount();
    void resumeRebind();

Q_SIGNALS:
    // After each load that replaced the state (also a failed one: `ok` false).
    void loadFinished(bool ok);
    void rebuilt();
    // This device's Drive status was read and differs from what the page showed.
    void driveStatusChanged();
    void deviceInActionChanged();

private:
    // The page's own tiles and the other areas' slots, a section at a time, and the builders of
    // the tiles that do more than show a line.
    static void registerClinicTiles(SettingsTileRegistry& registry);
    static void registerBackupAndSyncTiles(SettingsTileRegistry& registry);
    static QWidget* deviceKeysTile(const SettingsTileContext& c);
    static QWidget* moveClinicAccountTile(const SettingsTileContext& c);
    static QWidget* pendingAccountMoveTile(const SettingsTileContext& c);
    static QWidget* resetDriveSetupTile(const SettingsTileContext& c);
    void rebuild();
    // Makes one tile again in place (the rest of the page stays as it was painted); the whole
    // page when the tile is not on it.
    void rebuildTile(SettingsSection section, const QString& id);
    QWidget* buildTile(const SettingsTile& tile, const SettingsTileContext& context);
    SettingsTileContext tileContext();
    // After widgets were added to the page shown: their layout done now, before the next frame.
    void settleLayout();
    // Where the page is scrolled to, kept across a rebuild of its content or of one tile.
    struct ScrollKept {
        QPointer<QScrollArea> scroll;
        int value = 0;
    };
    ScrollKept keepScroll() const;
    void restoreScroll(const ScrollKept& kept);
    // Puts the page's Tab stops in the focus chain in reading order (top to bottom, then left to
    // right): a control a tile adds after the page was built (a count or a list that loads on the
    // pool) would otherwise come after every other stop of the window.
    void orderTabStops();
    QWidget* buildSection(SettingsSection section, const QString& title, const QString& subtitle);
    QWidget* buildAppearance();
    QWidget* buildUpdates();
    QWidget* buildAdvancedTools();
    QWidget* buildDangerZone();
    void updateHeader();
    SettingsAccountMove accountMove() const;

    Options _options;
    State _state;
    ClinicalScaffold* _scaffold;
    ClinicalPageHeader* _header;
    QWidget* _body;
    QVBoxLayout* _bodyLayout;
    QPointer<QWidget> _content;
    // The tiles on the page by id.
    std::map<QString, QPointer<QWidget>> _tileWidgets;
    // What the header's chips show: the administrator flag and the device name.
    std::optional<std::pair<bool, QString>> _headerChips;
    int _adminSubscription = 0;
    bool _loading = false;
    bool _reloadAgain = false;
    int _loadsStarted = 0;  // loads begun, and the number of the last one that ended
    int _loadsEnded = 0;
    int _driveLoad = 0;
};
