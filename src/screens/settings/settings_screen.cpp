/*
 * Builds the Settings page from a snapshot of loaded values and keeps it current. Reads run in
 * UiTask work that does not touch the page; their results come back into _state, from which
 * rebuild or rebuildTile makes the widgets again. Numbered loads and generations settle which of
 * several overlapping answers counts. Actions on the Google account set driveBusy, run their
 * service call, clear the flag and load again. The tiles come from a registry, where the page
 * registers those it builds itself and leaves named slots for other areas.
 */
#include "screens/settings/settings_screen.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/instant.h"
#include "runtime/clock.h"
#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/account_deletion_help_button.h"
#include "screens/developer_privacy_policy_button.h"
#include "screens/settings/drive_backup_card.h"
#include "screens/legacy_import/vaskeron_import_screen.h"
#include "screens/settings/clinic_export_screen.h"
#include "screens/settings/open_source_licenses_screen.h"
#include "screens/settings/registry_failure_sentences.h"
#include "screens/settings/settings_card_body.h"
#include "screens/settings/update_service.h"
#include "screens/shell_widgets.h"
#include "services/device_setup/device_exit.h"
#include "theme/clinical_colors.h"
#include "theme/clinical_theme_mode.h"
#include "theme/clinical_tier.h"
#include "theme/tier_scope.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice.h"
#include "widgets/clinical/clinical_choice_field.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_toggle_tile.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

namespace {

void logLine(const QString& line) { DebugLog::print(QStringView(), line); }

// A tone that has no return of its own in the switch gets the info ground. badgeInk has to follow
// the same cases: a tone added to one of the two alone would put its ink on the info ground, or
// the reverse.
QColor badgeGround(const ClinicalColors& c, ClinicalStatusTone tone)
{
    switch (tone) {
    case ClinicalStatusTone::success:
        return c.successGround;
    case ClinicalStatusTone::warning:
        return c.warningGround;
    case ClinicalStatusTone::danger:
        return c.dangerGround;
    case ClinicalStatusTone::neutral:
        return c.surfaceSubtle;
    case ClinicalStatusTone::recall:
        return c.recallGround;
    case ClinicalStatusTone::info:
        break;
    }
    return c.infoGround;
}

QColor badgeInk(const ClinicalColors& c, ClinicalStatusTone tone)
{
    switch (tone) {
    case ClinicalStatusTone::success:
        return c.successInk;
    case ClinicalStatusTone::warning:
        return c.warningInk;
    case ClinicalStatusTone::danger:
        return c.dangerInk;
    case ClinicalStatusTone::neutral:
        return c.inkMuted;
    case ClinicalStatusTone::recall:
        return c.recallInk;
    case ClinicalStatusTone::info:
        break;
    }
    return c.infoInk;
}

// The tile's icon on a 44 by 44 rounded square in the tile's tone, painted by the badge itself
// (a page holds some thirty tiles, and each widget costs its polish under the style sheet).
class SettingsTileBadge : public QWidget {
public:
    SettingsTileBadge(ClinicalIcon icon, ClinicalStatusTone tone) : _icon(icon), _tone(tone) { setFixedSize(44, 44); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // The colours are looked up at each paint and not kept, so a badge repainted after a
        // change of theme takes the new colours without being made again.
        const ClinicalColors colors = ClinicalColors::of(this);
        p.setBrush(badgeGround(colors, _tone));
        // The half-pixel inset turns the 44 by 44 square into one of 43 by 43 starting at 0.5,
        // which keeps the smoothed edge inside the widget, where it is not cut off.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        ClinicalIcons::paint(&p, QRectF(rect()), _icon, 22, badgeInk(colors, _tone));
    }

private:
    ClinicalIcon _icon;
    ClinicalStatusTone _tone;
};

// undecided leaves the switch and ends at the last sentence, as would a value without a case.
// deviceKeysTile shows this text beside the chip from custodyChip, so the two switches have to
// agree.
QString custodyText(DeviceKeyCustody custody)
{
    switch (custody) {
    case DeviceKeyCustody::hardware:
        return QStringLiteral("Held in this device's built-in secure chip.");
    case DeviceKeyCustody::software:
        return QStringLiteral("Held in Halvyra's own encrypted key store on this device.");
    case DeviceKeyCustody::undecided:
        break;
    }
    return QStringLiteral("Set up the first time this device joins a clinic.");
}

QString custodyChip(DeviceKeyCustody custody)
{
    switch (custody) {
    case DeviceKeyCustody::hardware:
        return QStringLiteral("Secure chip");
    case DeviceKeyCustody::software:
        return QStringLiteral("Encrypted key store");
    case DeviceKeyCustody::undecided:
        break;
    }
    return QStringLiteral("Not set up yet");
}

QString tierLabel(ClinicalTier tier)
{
    switch (tier) {
    case ClinicalTier::gem:
        return QStringLiteral("Full sparkle · पूरी चमक");
    case ClinicalTier::balanced:
        return QStringLiteral("Balanced · संतुलित");
    case ClinicalTier::lite:
        break;
    }
    return QStringLiteral("Fast & light · तेज़ और हल्का");
}

// Without an override the choice is Auto, and the hint names the detected tier so that staff see
// what Auto amounts to. With one, the detected tier plays no part: choosing lite gives the lite
// label and the words about older computers, whatever was detected.
QString tierHint(std::optional<ClinicalTier> override, ClinicalTier detected)
{
    if (!override)
        return QStringLiteral("Auto · अपने-आप — suggested for this computer · इस कंप्यूटर के लिए सुझाया गया: ") + tierLabel(detected);
    switch (*override) {
    case ClinicalTier::gem:
        return tierLabel(*override) + QStringLiteral(" — best on recent computers");
    case ClinicalTier::balanced:
        return tierLabel(*override) + QStringLiteral(" — recommended for most computers");
    case ClinicalTier::lite:
        break;
    }
    return tierLabel(ClinicalTier::lite) + QStringLiteral(" — smoothest on older computers");
}

QWidget* infoCard(const QString& title, const QString& text, const QString& objectName)
{
    auto* card = new ClinicalCard(ShellWidgets::text(text, ShellWidgets::Role::muted));
    card->setTitle(title);
    card->setTone(ClinicalCardTone::info);
    card->setObjectName(objectName);
    return card;
}

struct LoadedValues {
    SettingsScreen::State state;
};

}  // namespace

SettingsScreen::SettingsScreen(Options options) : _options(std::move(options))
{
    setObjectName(QStringLiteral("settings-screen"));
    // Options without a registry use the shared one. This has to come before any section is built,
    // because buildSection and rebuildTile follow the pointer without testing it.
    if (!_options.tiles)
        _options.tiles = &SettingsTileRegistry::shared();
    _body = new QWidget;
    _bodyLayout = new QVBoxLayout(_body);
    _bodyLayout->setContentsMargins(0, 0, 0, 0);
    _scaffold = new ClinicalScaffold(_body);
    _header = new ClinicalPageHeader(QStringLiteral("Settings"));
    _header->setEyebrow(QStringLiteral("Halvyra"));
    _header->setSubtitle(QStringLiteral("Manage this clinic, its backup connection, and authorized devices."));
    _scaffold->setHeader(_header);
    _scaffold->setMaxContentWidth(920);
    // Tab and Shift+Tab follow the page's reading order, also past controls a tile added later.
    _scaffold->setBeforeTabMove([this] { orderTabStops(); });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_scaffold);
    // The sections are built once the load has read what they show (a local load takes a few
    // milliseconds); until then the page shows its header.
    updateHeader();

    const SettingsEnvironment& env = _options.environment;
    if (env.subscribeAdminChanges) {
        // The notifier's thread does no more than copy this guarded pointer; it is tested on the
        // application's thread. The call is posted to the application object and not to the page
        // because the page may be destroyed between the notice and its delivery, and the test then
        // drops the notice.
        QPointer<SettingsScreen> self(this);
        _adminSubscription = env.subscribeAdminChanges([self] {
            // The notifier fires on the thread that changes the flag.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [self] {
                    if (self)
                        self->refreshAdminFlag();
                },
                Qt::QueuedConnection);
        });
    }
    // Started last, with the header and the subscription in place. A change of the administrator
    // flag during this first load is then noticed and raises the generation that the load compares
    // at its end.
    loadSettings();
}

SettingsScreen::~SettingsScreen()
{
    // An identifier of 0 stands for no subscription. A notice that was already posted when the
    // page goes finds its guarded pointer empty and does nothing.
    if (_adminSubscription && _options.environment.unsubscribeAdminChanges)
        _options.environment.unsubscribeAdminChanges(_adminSubscription);
}

QString SettingsScreen::describeRegistryFailure(const std::exception_ptr& failure, bool preparingAccountMove)
{
    return RegistryFailureSentences::describe(failure, preparingAccountMove);
}

// ---------------------------------------------------------------------------------------------
// Load

void SettingsScreen::requestSettings(QObject* context, const SettingsEnvironment& env, State earlier,
                                     std::function<void(UiTask::Outcome<State>)> done)
{
    UiTask::run(
        context,
        [env, earlier] {
            // The work has copies of the environment and of the earlier state and does not touch
            // the page, so the page may change or be destroyed while it runs. Starting from the
            // earlier state keeps the fields that are not read here, such as the roster rows.
            State next = earlier;
            // The clinic group, the device name and the pending account move in one read.
            const QStringList keys{QStringLiteral("clinic_group_id"), QStringLiteral("device_name"),
                                   PendingDriveRebind::kSettingKey};
            QList<std::optional<QString>> values;
            if (env.getSettings) {
                values = env.getSettings(keys);
            } else {
                for (const QString& key : keys)
                    values.append(env.getSetting ? env.getSetting(key) : std::nullopt);
            }
            // A short answer from getSettings is padded with empty values, so that the fixed
            // positions can be read without running past the end. They follow the order of keys: 0
            // is the clinic group, 1 the device name and 2 the pending move.
            values.resize(keys.size());
            next.clinicId = values.at(0).value_or(QString());
            next.deviceName = values.at(1).value_or(QString());
            // The settings read above and the calls from here to the administrator flag have no
            // catch of their own. A throw from one of them fails the whole load, and loadSettings
            // then keeps the state it had. An empty function is passed over and is no failure.
            next.deviceId = env.deviceId ? env.deviceId() : QString();
            if (env.touchRegistryDevice)
                env.touchRegistryDevice(next.deviceName);
            next.admin = env.isAdmin && env.isAdmin();
            // The version, catalogue count, key custody and pending move only empty their own item.
            try {
                // A missing service is thrown so that it shares one path with a failing one. The
                // build number is added when something is left of it after trimming: version 2.4
                // with build 31 reads "Version 2.4+31", and with a blank build "Version 2.4".
                if (!env.versionInfo)
                    throw StateError(QStringLiteral("version_unavailable"));
                const auto [version, build] = env.versionInfo();
                const QString trimmed = TextUtils::trim(build);
                next.versionText = QStringLiteral("Version ") + version + (trimmed.isEmpty() ? QString() : u'+' + trimmed);
            } catch (...) {
                logLine(QStringLiteral("Failed to load package version: ") + HalvyraError::typeNameOf(std::current_exception()));
                next.versionText = QStringLiteral("Version unavailable");
            }
            try {
                next.catalogueCount = env.catalogueCount ? env.catalogueCount() : std::nullopt;
            } catch (...) {
                next.catalogueCount = std::nullopt;
            }
            try {
                next.custody = env.keyCustody ? env.keyCustody() : DeviceKeyCustody::undecided;
            } catch (...) {
                next.custody = DeviceKeyCustody::undecided;
            }
            try {
                next.pendingMove = PendingDriveRebind::decode(values.at(2));
            } catch (...) {
                next.pendingMove = std::nullopt;
            }
            // Asked a second time after the other reads, and this answer replaces the first, so a
            // flag that changed while they ran is taken as it stands now.
            next.admin = env.isAdmin && env.isAdmin();
            next.loaded = true;
            return next;
        },
        std::move(done));
}

void SettingsScreen::loadSettings()
{
    // Loads do not overlap. Requests that arrive during one set a single flag, so five of them
    // lead to one further load and not five. It starts after the present load has ended and
    // therefore sees what changed in the meantime.
    if (_loading) {
        _reloadAgain = true;
        return;
    }
    _loading = true;
    const int load = ++_loadsStarted;
    // Runs beside the load and not as part of it, so that a slow answer about Drive does not hold
    // back the sections that need local values alone.
    loadDriveStatus();
    // Noted now and compared when the answer arrives. If the load starts at generation 3 and
    // refreshAdminFlag raises it to 4 meanwhile, the flag this load read may be out of date and is
    // set aside.
    const int adminGeneration = _state.adminReadGeneration;
    requestSettings(
        this, _options.environment, _state,
        [this, adminGeneration, load](UiTask::Outcome<State> outcome) {
            _loading = false;
            // Has to be set before loadFinished is emitted: the handler in refreshSettings
            // compares this number with the one it waits for.
            _loadsEnded = load;
            if (!outcome.ok()) {
                logLine(QStringLiteral("Settings: failed to load settings: ") + HalvyraError::typeNameOf(outcome.failure));
                showStatus(QStringLiteral("Could not load settings."), ClinicalStatusTone::danger);
                // A failed first load has no sections to fall back on, so they are built from the
                // values the state started with. After a later failure the sections stay as they
                // are, since the state has not changed.
                if (!_content)
                    rebuild();  // the page stays usable with what it had
                Q_EMIT loadFinished(false);
            } else {
                // next began as a copy of the state at the start of the load. What the page has
                // changed since must be taken from the present state, or the assignment below
                // would undo it. A new field of State that the load does not read belongs in this
                // list as well.
                State next = *outcome.value;
                // Busy flags belong to the actions running now, not to the load.
                next.driveBusy = _state.driveBusy;
                next.backupBusy = _state.backupBusy;
                next.catalogueBusy = _state.catalogueBusy;
                next.refreshing = _state.refreshing;
                next.deviceInAction = _state.deviceInAction;
                next.rosterRows = _state.rosterRows;
                next.rosterFromRegistry = _state.rosterFromRegistry;
                next.drive = _state.drive;  // read apart (loadDriveStatus)
                next.adminReadGeneration = _state.adminReadGeneration;
                // A re-read of the administrator flag that started meanwhile decides it.
                if (adminGeneration != _state.adminReadGeneration)
                    next.admin = _state.admin;
                _state = next;
                rebuild();
                Q_EMIT loadFinished(true);
            }
            // Reached after success and failure alike, so a request that waited behind a failed
            // load is still served. The flag is lowered first because loadSettings may raise it
            // again.
            if (_reloadAgain) {
                _reloadAgain = false;
                loadSettings();
            }
        });
}

void SettingsScreen::loadDriveStatus()
{
    // The number lets the latest read alone answer. With reads 7 and 8 both running, 8 counts
    // whichever returns first, and 7 is dropped. It is raised before the test for a missing call,
    // so a read still under way is outdated in that case too.
    const int load = ++_driveLoad;
    const auto status = _options.environment.driveStatus;
    if (!status)
        return;
    UiTask::run(
        this, [status] { return status(); },
        [this, load](UiTask::Outcome<GoogleDriveAuthStatus> outcome) {
            if (load != _driveLoad)
                return;
            // A status that cannot be read leaves none: the card says "Checking backup status"
            // until a later read succeeds, rather than go on showing one it could not confirm.
            std::optional<GoogleDriveAuthStatus> next;
            if (outcome.ok())
                next = *outcome.value;
            else
                logLine(QStringLiteral("Settings: drive status unavailable: ") + HalvyraError::typeNameOf(outcome.failure));
            // has_value is compared first, so the fields are read when both sides hold a status;
            // two absent ones count as the same. These four fields decide whether the card is made
            // again, so another field shown on it would have to join the comparison.
            const bool same = _state.drive.has_value() == next.has_value()
                              && (!next || (_state.drive->connected == next->connected && _state.drive->configured == next->configured
                                            && _state.drive->accountEmail == next->accountEmail
                                            && _state.drive->message == next->message));
            _state.drive = next;
            if (same)
                return;
            // The Drive card is made again; the Devices section repaints its own line.
            if (_content)
                rebuildTile(SettingsSection::backupAndSync, QStringLiteral("drive-backup"));
            Q_EMIT driveStatusChanged();
        });
}

void SettingsScreen::refreshSettings()
{
    if (_state.refreshing)
        return;
    _state.refreshing = true;
    // The load this refresh runs is the next one to start: at once, or after the load that is
    // running now ends (which then runs again). The flag stays until that load ends.
    const int awaited = _loadsStarted + 1;
    QPointer<SettingsScreen> self(this);
    // While load 4 runs, _loadsStarted is 4 and awaited is 5. When load 4 ends, _loadsEnded is 4
    // and the handler goes on waiting; load 5 then starts, and its end clears the flag. The
    // connection is kept on the heap because the handler has to end it itself, while connect
    // returns it after the handler has been made.
    QMetaObject::Connection* connection = new QMetaObject::Connection;
    *connection = connect(this, &SettingsScreen::loadFinished, this, [self, connection, awaited](bool) {
        if (self && self->_loadsEnded < awaited)
            return;
        // The result of the load is not looked at. A failed load ends the refresh as well, since a
        // flag left standing would turn away later refreshes.
        QObject::disconnect(*connection);
        delete connection;
        if (self)
            self->_state.refreshing = false;
    });
    loadSettings();
}

void SettingsScreen::refreshAdminFlag()
{
    // The flag is withdrawn before it is read again, so administrator tiles are off the page while
    // the answer is open, and a failing or missing call leaves them off. Raising the generation
    // makes an older re-read, and a load begun before this call, give way to this one.
    const int generation = ++_state.adminReadGeneration;
    if (_state.admin) {
        _state.admin = false;
        rebuild();
    }
    const auto isAdmin = _options.environment.isAdmin;
    UiTask::run(
        this, [isAdmin] { return isAdmin && isAdmin(); },
        [this, generation](UiTask::Outcome<bool> outcome) {
            if (generation != _state.adminReadGeneration)
                return;
            const bool admin = outcome.ok() && *outcome.value;
            if (admin != _state.admin) {
                _state.admin = admin;
                rebuild();
            }
        });
}

void SettingsScreen::setDeviceInAction(const QString& deviceId)
{
    // A repeated value sends no signal. A change sends one and builds nothing, so a listener has
    // to update what it shows by itself.
    if (_state.deviceInAction == deviceId)
        return;
    _state.deviceInAction = deviceId;
    Q_EMIT deviceInActionChanged();
}

void SettingsScreen::setRoster(const QList<DeviceRosterPort::Row>& rows, bool fromRegistry)
{
    // Kept without a rebuild or a signal. loadSettings carries both values over, so the rows
    // outlast a load and the rebuild that follows it.
    _state.rosterRows = rows;
    _state.rosterFromRegistry = fromRegistry;
}

void SettingsScreen::setDriveBusy(bool busy)
{
    if (_state.driveBusy == busy)
        return;
    // The whole page is built again because more than one section reads this flag: the tile for
    // moving the account stands under Clinic and the one for resetting Drive under Backup and
    // sync, and both disable themselves by it.
    _state.driveBusy = busy;
    rebuild();
}

void SettingsScreen::setCatalogueBusy(bool busy)
{
    if (_state.catalogueBusy == busy)
        return;
    // One tile is made again and the rest of the page keeps its widgets. If that tile is not on
    // the page, rebuildTile builds everything instead.
    _state.catalogueBusy = busy;
    rebuildTile(SettingsSection::clinic, QStringLiteral("medicine-catalogue"));
}

void SettingsScreen::setBackupBusy(bool busy)
{
    if (_state.backupBusy == busy)
        return;
    _state.backupBusy = busy;
    rebuild();
}

// ---------------------------------------------------------------------------------------------
// Pieces

QWidget* SettingsScreen::buildTileBadge(ClinicalIcon icon, ClinicalStatusTone tone)
{
    return new SettingsTileBadge(icon, tone);
}

QWidget* SettingsScreen::buildSettingTile(const QString& text, ClinicalIcon icon, const QString& title,
                                          std::function<void()> onTap, QWidget* trailing, ClinicalStatusTone tone)
{
    auto* badge = new SettingsTileBadge(icon, tone);
    QWidget* titleLabel = ShellWidgets::text(title, ShellWidgets::Role::label);
    QWidget* textLabel = ShellWidgets::text(text, ShellWidgets::Role::muted);
    // A control handed in takes the place of the chevron, and a tile with neither a control nor a
    // tap has nothing on that side. onTap is tested here and once more below, so it must not be
    // moved into the card before the second test.
    QWidget* shownTrailing = trailing;
    if (!shownTrailing && onTap)
        shownTrailing = new ClinicalIconView(ClinicalIcon::chevronRight, 22, [](const ClinicalColors& c) { return c.inkSubtle; });
    // The title and text are a column of the tile's own grid; the trailing control stands to
    // their right from 520 wide, below them under.
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(4);
    texts->addWidget(titleLabel);
    texts->addWidget(textLabel);
    auto* card = new ClinicalCard(new SettingsCardBody(badge, texts, shownTrailing, 520));
    card->setSemanticLabel(title + QStringLiteral(". ") + text);
    card->setProperty("tileTitle", title);
    card->setProperty("tileText", text);
    if (onTap)
        card->setOnTap(std::move(onTap));
    return card;
}

void SettingsScreen::showStatus(const QString& text, ClinicalStatusTone tone)
{
    // A message for a page that is not on screen is dropped, not kept for later, so callers cannot
    // count on it having been seen.
    if (!isVisible())
        return;
    ClinicalSnackbar::show(this, text, tone);
}

void SettingsScreen::confirmAction(const QString& confirmText, const QString& message, const QString& title,
                                   std::function<void()> confirmed, bool destructive)
{
    // With the page off screen nothing is asked and confirmed does not run. Callers therefore must
    // not set a busy flag before this call; confirmForgetDeviceId and resetHumanSetupErrors set
    // theirs inside the callback.
    if (!isVisible())
        return;
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::quiet);
    auto* confirm =
        new ClinicalButton(confirmText, destructive ? ClinicalButtonVariant::destructive : ClinicalButtonVariant::primary);
    cancel->setObjectName(QStringLiteral("settings-confirm-cancel"));
    confirm->setObjectName(QStringLiteral("settings-confirm-ok"));
    QPointer<SettingsScreen> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        this, title, destructive ? ClinicalDialogKind::destructive : ClinicalDialogKind::confirmation, {cancel, confirm},
        message, nullptr, [self, confirmed = std::move(confirmed)](std::optional<QVariant> result) {
            // Cancel pops false and the other button true. A dialog that closes without a value
            // leaves result empty and counts as cancelled. The action is also skipped when the
            // page has gone while the dialog was open.
            if (self && result && result->toBool() && confirmed)
                confirmed();
        });
    // The buttons are wired after the dialog exists, because their handlers need it to find the
    // navigator and the route to pop.
    if (dialog) {
        cancel->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(false)); });
        confirm->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(true)); });
    }
}

void SettingsScreen::showCeremonyFailure(const std::exception_ptr& failure, const QString& action,
                                         bool preparingAccountMove, const QString& trailing)
{
    const auto message = RegistryFailureSentences::ceremonyFailure(failure, action, preparingAccountMove, trailing);
    showStatus(message.text, message.tone);
}

// ---------------------------------------------------------------------------------------------
// Page

void SettingsScreen::updateHeader()
{
    // The chips are made again only when what they say changed (each load rebuilds the page).
    const QString name = TextUtils::trim(_state.deviceName);
    // While _headerChips is still empty the chips are made whatever the state says. The name is
    // trimmed before the comparison, so a change in outer spaces keeps them, and a blank name
    // leaves the role chip alone in the header.
    if (_headerChips && _headerChips->first == _state.admin && _headerChips->second == name)
        return;
    _headerChips = std::make_pair(_state.admin, name);
    QList<QWidget*> chips;
    auto* role = _state.admin ? new ClinicalStatusChip(QStringLiteral("Admin device"), ClinicalStatusTone::info)
                              : new ClinicalStatusChip(QStringLiteral("Clinic device"), ClinicalStatusTone::neutral);
    if (_state.admin)
        role->setIcon(ClinicalIcon::person);
    role->setObjectName(QStringLiteral("settings-role-chip"));
    chips.append(role);
    if (!name.isEmpty()) {
        auto* chip = new ClinicalStatusChip(name, ClinicalStatusTone::neutral);
        chip->setObjectName(QStringLiteral("settings-device-chip"));
        chips.append(chip);
    }
    _header->setStatus(ShellWidgets::row(chips, 8));
}

SettingsTileContext SettingsScreen::tileContext()
{
    SettingsTileContext context;
    context.page = this;
    context.pushRoute = _options.pushRoute;
    context.push = _options.push;
    return context;
}

QWidget* SettingsScreen::buildTile(const SettingsTile& tile, const SettingsTileContext& context)
{
    // A null result means that the tile has no place on the page at present, and callers have to
    // expect it: buildSection leaves the tile out and rebuildTile goes over to a full build.
    // Besides these two conditions a builder may answer null itself, as pendingAccountMoveTile
    // does when no move is recorded.
    if (tile.adminOnly && !_state.admin)
        return nullptr;
    if (tile.needsRegistry && !_options.environment.registryRuntime)
        return nullptr;
    QWidget* widget = nullptr;
    if (tile.builder) {
        widget = tile.builder(context);
    } else {
        // A slot without a builder still shows up, as a disabled tile with its registered title.
        // The slot property tells it apart from a tile that was really built.
        widget = buildSettingTile(SettingsTileRegistry::notInThisBuild(), ClinicalIcon::hourglass, tile.title, nullptr,
                                  nullptr, ClinicalStatusTone::neutral);
        widget->setEnabled(false);
        widget->setProperty("slot", true);
    }
    if (!widget)
        return nullptr;
    // A name given by the builder is kept. Names have a use beyond lookup: focus is given back
    // after a rebuild by searching for the object name.
    if (widget->objectName().isEmpty())
        widget->setObjectName(QStringLiteral("settings-tile-") + tile.id);
    // Recorded under the registered identifier and not the object name, since rebuildTile looks
    // for the widget it replaces by that identifier.
    _tileWidgets[tile.id] = widget;
    return widget;
}

QWidget* SettingsScreen::buildSection(SettingsSection section, const QString& title, const QString& subtitle)
{
    const SettingsTileContext context = tileContext();
    QList<QWidget*> tiles;
    for (const SettingsTile& tile : _options.tiles->tilesIn(section)) {
        if (QWidget* widget = buildTile(tile, context))
            tiles.append(widget);
    }
    auto* group = new ClinicalSection(title, ShellWidgets::column(tiles, 12));
    group->setDescription(subtitle);
    return group;
}

void SettingsScreen::rebuildTile(SettingsSection section, const QString& id)
{
    // Three things are needed: the old widget, its index in a box layout and the tile's
    // registration. If one is missing, for instance because the tile was left out of the last
    // build, there is no known place for the new widget, and the whole page is built instead.
    const auto known = _tileWidgets.find(id);
    QWidget* old = known == _tileWidgets.end() ? nullptr : known->second.data();
    auto* column = old && old->parentWidget() ? qobject_cast<QBoxLayout*>(old->parentWidget()->layout()) : nullptr;
    const int at = column ? column->indexOf(old) : -1;
    const QList<SettingsTile> tiles = _options.tiles->tilesIn(section);
    const auto tile = std::find_if(tiles.begin(), tiles.end(), [&id](const SettingsTile& t) { return t.id == id; });
    if (at < 0 || tile == tiles.end()) {
        rebuild();
        return;
    }
    // Noted while the old tile is still in place. The name stays empty when the focus is elsewhere
    // on the page, and no attempt is made to move it then.
    QWidget* focused = focusWidget();
    const QString focusName = focused && old->isAncestorOf(focused) ? focused->objectName() : QString();
    const ScrollKept kept = keepScroll();
    QWidget* widget = buildTile(*tile, tileContext());
    if (!widget) {
        rebuild();
        return;
    }
    // The new tile goes in before the old one leaves. With the old tile at index 2, the new one
    // takes 2 and pushes it to 3; taking the old one out then closes the gap, and the order of the
    // column has not changed.
    column->insertWidget(at, widget);
    column->removeWidget(old);
    // deleteLater destroys the tile once control is back in the event loop, so it is hidden now to
    // keep it from showing beside its successor. Deleting it directly could destroy a control
    // whose handler led to this call.
    old->hide();
    old->deleteLater();
    if (isVisible()) {
        widget->show();
        settleLayout();
    }
    // New widgets join Qt's focus chain at its end, not where they stand on the page, so the chain
    // is put in order again after the exchange.
    orderTabStops();
    if (!focusName.isEmpty()) {
        if (QWidget* again = widget->findChild<QWidget*>(focusName))
            again->setFocus(Qt::OtherFocusReason);
    }
    restoreScroll(kept);
}

SettingsScreen::ScrollKept SettingsScreen::keepScroll() const
{
    QScrollArea* scroll = _scaffold->pageScroll();
    // Without a scroll area the pointer is null and the value 0, and restoreScroll then does
    // nothing. The area is kept together with the value so that the position is not applied to a
    // different one.
    return {scroll, scroll ? scroll->verticalScrollBar()->value() : 0};
}

void SettingsScreen::restoreScroll(const ScrollKept& kept)
{
    // The replaced widgets leave with the keyboard focus, which Qt hands to the page's first
    // control and scrolls to: the page goes back to where staff had it.
    if (kept.scroll && kept.scroll == _scaffold->pageScroll())
        kept.scroll->verticalScrollBar()->setValue(kept.value);
}

void SettingsScreen::settleLayout()
{
    // The layout requests the build left (a scroll view deciding on its bar, a text's height
    // for its width) are answered here rather than on later turns of the event loop, so that
    // the first frame painted, whatever paints it, shows the page as it stays.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Settling the scroll view can change widths and so ask for layouts again. The second delivery
    // answers those requests, which the first came too early for.
    _scaffold->settleScrolling();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

QWidget* SettingsScreen::buildAppearance()
{
    const bool dark = ClinicalThemeMode::current() == ClinicalThemeMode::Mode::dark;
    auto* toggle = new ClinicalToggleTile(ClinicalToggleTile::Kind::switchControl, QStringLiteral("Dark mode"),
                                          dark ? QStringLiteral("Indigo Night. Kept on this device until you change it.")
                                               : QStringLiteral("Porcelain Dawn. Kept on this device until you change it."));
    toggle->setCheckable(true);
    // Set before the signal is connected, so that showing the present mode does not count as a
    // choice by the user and start another rebuild.
    toggle->setChecked(dark);
    toggle->setObjectName(QStringLiteral("settings-dark-mode"));
    QPointer<SettingsScreen> self(this);
    connect(toggle, &QAbstractButton::toggled, this, [self](bool on) {
        ClinicalThemeMode::select(on ? ClinicalThemeMode::Mode::dark : ClinicalThemeMode::Mode::light);
        // The rebuild waits for a later turn of the event loop because it replaces the very toggle
        // whose signal is being handled. The pointer is tested again there, as the page may have
        // gone by then.
        if (self)
            QMetaObject::invokeMethod(self, [self] { if (self) self->rebuild(); }, Qt::QueuedConnection);
    });
    auto* darkCard = new ClinicalCard(toggle);

    const QList<ClinicalChoice> choices{
        {QStringLiteral("auto"), QStringLiteral("Auto"), QString(), ClinicalIcon::none},
        {QStringLiteral("gem"), QStringLiteral("Full sparkle"), QString(), ClinicalIcon::none},
        {QStringLiteral("balanced"), QStringLiteral("Balanced"), QString(), ClinicalIcon::none},
        {QStringLiteral("lite"), QStringLiteral("Fast & light"), QString(), ClinicalIcon::none},
    };
    auto* tier = new ClinicalChoiceField(QStringLiteral("Appearance & speed"), choices, ClinicalChoicePresentation::segmented);
    tier->setObjectName(QStringLiteral("settings-tier"));
    const std::optional<ClinicalTier> override = TierScope::overrideTier();
    // The field works with text: auto stands for no override, and otherwise the tier's stored name
    // is used. The change handler turns the same text back into a tier, so the identifiers in
    // choices have to match those names.
    tier->setValue(QVariant(override ? ClinicalTiers::name(*override) : QStringLiteral("auto")));
    tier->setHelpText(tierHint(override, TierScope::detected()));
    tier->setOnChanged([self](std::optional<QVariant> value) {
        if (!value || !self)
            return;
        const QString chosen = value->toString();
        try {
            // Auto removes the override. When the choice cannot be applied the failure is logged
            // and the rebuild follows all the same, so the field and its hint show the tier
            // TierScope reports and not the one that was clicked.
            TierScope::override(chosen == u"auto" ? std::nullopt : ClinicalTiers::fromStored(chosen));
        } catch (...) {
            logLine(QStringLiteral("Settings: tier choice not stored (") + HalvyraError::typeNameOf(std::current_exception()) + u')');
        }
        QMetaObject::invokeMethod(self, [self] { if (self) self->rebuild(); }, Qt::QueuedConnection);
    });
    auto* tierCard = new ClinicalCard(tier);
    auto* follows = infoCard(QStringLiteral("Follows system settings"),
                             QStringLiteral("Text scaling and reduced-motion preferences are taken from this device and "
                                            "respected throughout the app."),
                             QStringLiteral("settings-follows-system"));
    auto* group = new ClinicalSection(QStringLiteral("Appearance and accessibility"),
                                      ShellWidgets::column({darkCard, tierCard, follows}, 12));
    group->setDescription(QStringLiteral("How Halvyra looks on this device."));
    return group;
}

QWidget* SettingsScreen::buildUpdates()
{
    auto* check = new ClinicalButton(QStringLiteral("Check for updates"), ClinicalButtonVariant::secondary,
                                     [this] { UpdateService::checkManualUpdate(this); });
    check->setObjectName(QStringLiteral("settings-check-updates"));
    // An empty text means that no load has filled it in yet. A load that could not read the
    // version puts a sentence of its own there, which is shown as it is.
    QWidget* tile = buildSettingTile(_state.versionText.isEmpty() ? QStringLiteral("Loading version") : _state.versionText,
                                     ClinicalIcon::sync, QStringLiteral("App updates"), nullptr, check);
    tile->setObjectName(QStringLiteral("settings-tile-app-updates"));
    auto* group = new ClinicalSection(QStringLiteral("Updates"), tile);
    group->setDescription(QStringLiteral("Keep clinical workflows current and supported."));
    return group;
}

QWidget* SettingsScreen::buildAdvancedTools()
{
    QWidget* child = nullptr;
    // Without the flag the section stays and explains what is missing. The choice is made at build
    // time, so a change of the flag has to be followed by a rebuild, as refreshAdminFlag does.
    if (_state.admin) {
        child = buildSettingTile(QStringLiteral("Inspect backup, queue, and synchronization health for this clinic."),
                                 ClinicalIcon::sync, QStringLiteral("Sync diagnostics"), [this] {
                                     if (_options.pushRoute)
                                         _options.pushRoute(QStringLiteral("/sync-diagnostics"));
                                 });
        child->setObjectName(QStringLiteral("settings-tile-sync-diagnostics"));
    } else {
        child = infoCard(QStringLiteral("Admin access required"),
                         QStringLiteral("Sync diagnostics are available from an Admin device."),
                         QStringLiteral("settings-admin-required"));
    }
    auto* group = new ClinicalSection(QStringLiteral("Advanced tools"), child);
    group->setDescription(QStringLiteral("Diagnostics for administrators and support."));
    return group;
}

QWidget* SettingsScreen::buildDangerZone()
{
    // Both buttons open a confirmation and do nothing by themselves. Capturing the page directly
    // holds here because the buttons are its children and go with it.
    auto* logout = new ClinicalButton(QStringLiteral("Log out and clear setup"), ClinicalButtonVariant::destructive,
                                      [this] { confirmLogout(); });
    logout->setIcon(ClinicalIcon::close);
    logout->setObjectName(QStringLiteral("settings-log-out"));
    auto* forget = new ClinicalButton(QStringLiteral("Forget this device ID"), ClinicalButtonVariant::secondary,
                                      [this] { confirmForgetDeviceId(); });
    forget->setIcon(ClinicalIcon::clearAll);
    forget->setObjectName(QStringLiteral("settings-forget-device"));
    auto* card = new ClinicalCard(ShellWidgets::row({logout, forget}, 12));
    card->setTitle(QStringLiteral("Destructive actions"));
    card->setTone(ClinicalCardTone::danger);
    card->setObjectName(QStringLiteral("settings-danger-card"));
    auto* group = new ClinicalSection(QStringLiteral("Danger zone"), card);
    group->setDescription(QStringLiteral("These actions remove this installation from its current clinic setup."));
    return group;
}

void SettingsScreen::rebuild()
{
    updateHeader();
    QWidget* focused = focusWidget();
    // Kept as a name and not as a pointer, because the focused control is about to be replaced by
    // a new object that carries the same name.
    const QString focusName = focused && isAncestorOf(focused) ? focused->objectName() : QString();
    const ScrollKept kept = keepScroll();
    // Emptied before the build, so that a tile left out this time leaves no entry that rebuildTile
    // could take for one on the page. buildTile fills the map again as it goes.
    _tileWidgets.clear();
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(32);
    QWidget* clinic = buildSection(SettingsSection::clinic, QStringLiteral("Clinic"),
                                   QStringLiteral("Identity and help for this installation."));
    clinic->setObjectName(QStringLiteral("settings-section-clinic"));
    column->addWidget(clinic);
    auto* deletion = new AccountDeletionHelpButton(AccountDeletionHelp::registryFrom(environment().accountDeletion));
    auto* privacy = ShellWidgets::row({new DeveloperPrivacyPolicyButton, deletion});
    privacy->setObjectName(QStringLiteral("settings-privacy-row"));
    column->addWidget(privacy);
    // Each entry holds the section, the object name, the title and the subtitle. These groups take
    // their tiles from the registry, while the ones in the next table have methods of their own.
    // The order of the entries is the order on the page.
    const std::pair<SettingsSection, std::pair<const char*, std::pair<QString, QString>>> listed[] = {
        {SettingsSection::backupAndSync,
         {"settings-section-backup",
          {QStringLiteral("Backup and sync"),
           QStringLiteral("Use one clinic Google account so every authorized device shares the same encrypted backup.")}}},
        {SettingsSection::devices,
         {"settings-section-devices",
          {QStringLiteral("Devices"), QStringLiteral("The devices this clinic has approved, and requests waiting for approval.")}}},
    };
    for (const auto& [section, named] : listed) {
        QWidget* group = buildSection(section, named.second.first, named.second.second);
        group->setObjectName(QString::fromLatin1(named.first));
        column->addWidget(group);
    }
    // The groups are built while this table is being filled, in the order written. Each method
    // hands back a group without a name, and the loop names it and puts it in the column.
    const std::pair<QWidget*, const char*> fixed[] = {
        {buildAppearance(), "settings-section-appearance"},
        {buildUpdates(), "settings-section-updates"},
        {buildAdvancedTools(), "settings-section-advanced"},
        {buildDangerZone(), "settings-section-danger"},
    };
    for (const auto& [group, name] : fixed) {
        group->setObjectName(QString::fromLatin1(name));
        column->addWidget(group);
    }
    // The exchange comes after the new content is complete. The old content is destroyed later and
    // not here, since rebuild may have been called from a handler of one of its own controls.
    if (_content) {
        _bodyLayout->removeWidget(_content);
        _content->deleteLater();
        _content->hide();
    }
    _content = content;
    _bodyLayout->addWidget(content);
    if (isVisible()) {
        // A widget added to a page already on screen does not appear within the same turn, and its
        // sizes cannot be settled while it is hidden. A page that is not visible skips both steps
        // until it is shown.
        content->show();
        settleLayout();
    }
    orderTabStops();
    if (!focusName.isEmpty()) {
        // A control that has no name, or that is not part of the new content, does not get the
        // focus back; the search then finds nothing and the focus stays where Qt put it.
        if (QWidget* again = content->findChild<QWidget*>(focusName))
            again->setFocus(Qt::OtherFocusReason);
    }
    restoreScroll(kept);
    // Sent last, so that a listener finds the new content in place with its tab order, focus and
    // scroll position already restored.
    Q_EMIT rebuilt();
}

void SettingsScreen::orderTabStops()
{
    if (!_content)
        return;
    struct Stop {
        QWidget* widget;
        QPoint at;
    };
    std::vector<Stop> stops;
    for (QWidget* w : _content->findChildren<QWidget*>()) {
        // Left out are controls that Tab does not reach, those that pass their focus to a proxy,
        // and hidden ones. isVisibleTo asks whether a widget would show if the content did, so the
        // order can also be worked out while the page is off screen. Mapping to the content makes
        // the corners of widgets with different parents comparable.
        if ((w->focusPolicy() & Qt::TabFocus) && !w->focusProxy() && w->isVisibleTo(_content))
            stops.push_back({w, w->mapTo(_content, QPoint(0, 0))});
    }
    // Higher comes first, and at equal height the one further left. Corners at x 300 y 40, x 0 y
    // 120 and x 0 y 40 come out as 0/40, 300/40, 0/120. The stable sort keeps controls with the
    // same corner in the order they were found.
    std::stable_sort(stops.begin(), stops.end(), [](const Stop& a, const Stop& b) {
        return a.at.y() != b.at.y() ? a.at.y() < b.at.y() : a.at.x() < b.at.x();
    });
    // setTabOrder links two neighbours, so the list is walked in pairs. Starting at 1 keeps the
    // index of the predecessor in range, and a page with one stop or none needs no link.
    for (std::size_t i = 1; i < stops.size(); ++i)
        QWidget::setTabOrder(stops[i - 1].widget, stops[i].widget);
}


// ---------------------------------------------------------------------------------------------
// Danger zone

void SettingsScreen::confirmLogout()
{
    QPointer<SettingsScreen> self(this);
    confirmAction(
        QStringLiteral("Log out"), QStringLiteral("You will need the Clinic Code and approval from the primary device to log back in."),
        QStringLiteral("Log out and clear setup?"),
        [self] {
            if (!self)
                return;
            // The task shares ownership, so the service lives until the work has ended even if the
            // page does not. That it is missing is found out inside the task, which reports it by
            // the same path as a log-out that failed.
            const std::shared_ptr<DeviceExit> exit = self->_options.environment.exit;
            UiTask::run(
                self.data(),
                [exit] {
                    if (!exit)
                        throw StateError(QStringLiteral("device_exit_unavailable"));
                    exit->logOut();
                },
                [self](UiTask::Outcome<void> outcome) {
                    if (!self)
                        return;
                    if (!outcome.ok()) {
                        self->showStatus(QStringLiteral("Log out did not complete (") + HalvyraError::typeNameOf(outcome.failure)
                                             + QStringLiteral("). This device is still connected to the clinic."),
                                         ClinicalStatusTone::danger);
                        return;
                    }
                    // The page is not used after this call, since going back to the root may
                    // destroy it.
                    if (self->_options.returnToRoot)
                        self->_options.returnToRoot();
                });
        },
        true);
}

void SettingsScreen::confirmForgetDeviceId()
{
    QPointer<SettingsScreen> self(this);
    confirmAction(
        QStringLiteral("Forget device ID"),
        QStringLiteral("This removes this app installation from the current clinic and signs out of Google Drive on this "
                       "device. The next setup creates a new device ID under the clinic code entered then. The clinic "
                       "records stay on this device and are not deleted. A clinic code that belongs to a different clinic "
                       "is refused, so records cannot cross between clinics."),
        QStringLiteral("Forget this device ID?"),
        [self] {
            if (!self)
                return;
            // Set after the confirmation, so a cancelled dialog leaves nothing to clear.
            // Forgetting the device also signs out of Drive, and while the flag stands the reset
            // and the account move turn new requests away.
            self->setDriveBusy(true);
            const std::shared_ptr<DeviceExit> exit = self->_options.environment.exit;
            UiTask::run(
                self.data(),
                [exit] {
                    if (!exit)
                        throw StateError(QStringLiteral("device_exit_unavailable"));
                    return exit->forgetDevice();
                },
                [self](UiTask::Outcome<std::optional<QString>> outcome) {
                    if (!self)
                        return;
                    self->setDriveBusy(false);
                    if (!outcome.ok()) {
                        logLine(QStringLiteral("Settings: forget device id failed: ") + HalvyraError::typeNameOf(outcome.failure));
                        self->showStatus(QStringLiteral("This device ID was not forgotten (")
                                             + HalvyraError::typeNameOf(outcome.failure)
                                             + QStringLiteral("). Drive was disconnected and sync stopped; reconnect from "
                                                              "this screen or try again."),
                                         ClinicalStatusTone::danger);
                        return;
                    }
                    // A successful outcome may still carry a warning. An empty one shows nothing
                    // further, as the return to the root is then the answer.
                    const std::optional<QString> warning = *outcome.value;
                    // Copied before it is called: going back to the root may destroy the page, and
                    // _options with it, while the function is still running.
                    const auto back = self->_options.returnToRoot;
                    // The warning outlives the page: it is shown over the window after the move.
                    QWidget* window = self->window();
                    if (back)
                        back();
                    if (warning && window)
                        ClinicalSnackbar::show(window, *warning, ClinicalStatusTone::warning);
                });
        },
        true);
}

// ---------------------------------------------------------------------------------------------
// Google Drive setup and the clinic account move

void SettingsScreen::resetHumanSetupErrors()
{
    // Tested here so that no pointless dialog opens, and once more after the confirmation, because
    // another action may have taken the flag while the dialog was waiting.
    if (_state.driveBusy)
        return;
    QPointer<SettingsScreen> self(this);
    confirmAction(
        QStringLiteral("Reset setup"),
        QStringLiteral("This clears the Google Drive sign-in, wrong account record, sync cursors, and Drive mismatch "
                       "warnings on this device.\n\nPatients, CSV imports, appointments, bills, documents, message logs, "
                       "templates, dashboard selections, and send queues will remain saved."),
        QStringLiteral("Reset Google Drive setup?"), [self] {
            if (!self || self->_state.driveBusy)
                return;
            self->setDriveBusy(true);
            const auto reset = self->_options.environment.resetDriveSetup;
            UiTask::run(
                self.data(),
                [reset] {
                    if (!reset)
                        throw StateError(QStringLiteral("drive_reset_unavailable"));
                    return reset();
                },
                [self](UiTask::Outcome<bool> outcome) {
                    if (!self)
                        return;
                    // The flag is cleared and the settings are read again whatever the outcome,
                    // since a reset that failed partway may already have changed some of them.
                    self->setDriveBusy(false);
                    self->loadSettings();
                    // There are three endings. A throw means that the reset failed, true that the
                    // registry was told as well, and false that this device was reset without it,
                    // which is a warning and not a failure.
                    if (!outcome.ok()) {
                        logLine(QStringLiteral("SettingsScreen: Safe setup reset failed: ") + HalvyraError::typeNameOf(outcome.failure));
                        self->showStatus(QStringLiteral("Could not reset Google Drive setup. Please try again."),
                                         ClinicalStatusTone::danger);
                    } else if (*outcome.value) {
                        self->showStatus(QStringLiteral("Google Drive setup reset. Reconnect with the correct clinic Google account."),
                                         ClinicalStatusTone::success);
                    } else {
                        self->showStatus(QStringLiteral("Local reset complete, but the device registry could not be updated. "
                                                        "Reconnect Google Drive when online."),
                                         ClinicalStatusTone::warning);
                    }
                });
        });
}

SettingsAccountMove SettingsScreen::accountMove() const
{
    const SettingsEnvironment& env = _options.environment;
    // Made anew for each use from the shared port and copies of the two functions, so a task can
    // own it without depending on the page. If saveSetting is empty, calling it throws, and
    // remember answers with its sentence about the move not being saved.
    return SettingsAccountMove(env.accountMove, {env.getSetting, env.saveSetting});
}

void SettingsScreen::rebindDriveAccount()
{
    if (_state.driveBusy || !_options.environment.accountMove || !isVisible())
        return;
    // Busy from the moment the dialog opens: the Drive card and the move tiles stand aside
    // until the move ends or the dialog is left.
    setDriveBusy(true);
    auto* field = new ClinicalTextField(QStringLiteral("New Google account email"));
    field->setObjectName(QStringLiteral("settings-move-email"));
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::quiet);
    auto* proceed = new ClinicalButton(QStringLiteral("Continue"), ClinicalButtonVariant::destructive);
    proceed->setObjectName(QStringLiteral("settings-move-continue"));
    QPointer<SettingsScreen> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Move the clinic to a different Google account?"), ClinicalDialogKind::destructive,
        {cancel, proceed},
        QStringLiteral("Every device of this clinic will need to sign in with the new account afterwards, and the backup "
                       "uploads again from scratch into it. Backups already made stay in the current account.\n\nEnter the "
                       "new Google account's email exactly:"),
        field, [self](std::optional<QVariant> result) {
            if (!self)
                return;
            // Cancelling pops no value and an untouched field gives an empty text; both count as
            // leaving the dialog, and the flag set before it has to be cleared. Lowering the text
            // here keeps capitals typed by staff from being refused by isAcceptableEmail.
            const QString email = result ? TextUtils::trim(result->toString()).toLower() : QString();
            if (email.isEmpty()) {
                self->setDriveBusy(false);
                return;
            }
            SettingsAccountMove move = self->accountMove();
            UiTask::run(
                self.data(),
                [move, email]() mutable {
                    // The record travels back with the message and is not written to the page
                    // here, because this part runs off the UI thread and the page's state belongs
                    // to that thread.
                    std::optional<PendingDriveRebind> recorded;
                    const SettingsAccountMove::Message message = move.move(email, &recorded);
                    return std::make_pair(message, recorded);
                },
                [self](UiTask::Outcome<std::pair<SettingsAccountMove::Message, std::optional<PendingDriveRebind>>> outcome) {
                    if (!self)
                        return;
                    self->setDriveBusy(false);
                    if (outcome.ok()) {
                        // Taken over at once and not left to the load below. That load starts from
                        // a copy of this state, and if it fails, resumeRebind still finds the
                        // right record here.
                        self->_state.pendingMove = outcome.value->second;
                        self->showStatus(outcome.value->first.text, outcome.value->first.tone);
                    }
                    self->loadSettings();
                });
        });
    // Without a dialog there is no answer to wait for that would clear the flag, and the Drive
    // tiles would stay disabled.
    if (!dialog) {
        setDriveBusy(false);
        return;
    }
    {
        cancel->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, std::nullopt); });
        proceed->setOnPressed(
            [dialog, field] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(field->text())); });
        // Enter in the field does the same as Continue. The text is handed on unchecked by both;
        // whether it is empty, and whether it has the form of an e-mail, is looked at after the
        // dialog has closed.
        field->setOnSubmitted([dialog, field](const QString&) {
            ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(field->text()));
        });
    }
}

void SettingsScreen::resumeRebind()
{
    if (_state.driveBusy || !_state.pendingMove || !isVisible())
        return;
    // A copy, because a load that ends while the dialog is open replaces the state. The text of
    // the dialog and the step taken afterwards then concern the same move.
    const PendingDriveRebind move = *_state.pendingMove;
    // A clock in the environment goes before the system clock, so the expiry can be judged against
    // a time that is set from outside. It is judged once, on opening, and decides the title, the
    // message and the buttons together.
    const Instant now = _options.environment.clock ? _options.environment.clock->now() : Clock::system().now();
    const bool expired = move.hasExpired(now);
    setDriveBusy(true);
    auto* later = new ClinicalButton(QStringLiteral("Not now"), ClinicalButtonVariant::quiet);
    auto* abandon = new ClinicalButton(QStringLiteral("Abandon move"), ClinicalButtonVariant::quiet);
    later->setObjectName(QStringLiteral("settings-resume-later"));
    abandon->setObjectName(QStringLiteral("settings-resume-abandon"));
    QList<QWidget*> buttons{later, abandon};
    ClinicalButton* finish = nullptr;
    // A lapsed move is not offered for finishing. finish then stays null, which is why it is
    // tested again before its handler is set.
    if (!expired) {
        finish = new ClinicalButton(QStringLiteral("Finish move"), ClinicalButtonVariant::destructive);
        finish->setObjectName(QStringLiteral("settings-resume-finish"));
        buttons.append(finish);
    }
    const QString title = expired ? QStringLiteral("An account move was left over") : QStringLiteral("An account move was not finished");
    const QString message =
        expired ? QStringLiteral("A move to ") + move.expectedEmail
                      + QStringLiteral(" was prepared here, and the window for finishing it has passed. The Google Drive "
                                       "backup card in Settings names the account the backup is using now. Abandon it "
                                       "here, and start the move again if the clinic has not moved.")
                : QStringLiteral("A move to ") + move.expectedEmail
                      + QStringLiteral(" was prepared here and this device never saw it through. Finishing signs this "
                                       "device out and asks you to sign in as that account; it is safe to run again if "
                                       "the move already went through, and it reports which account the clinic is on.");
    QPointer<SettingsScreen> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        this, title, ClinicalDialogKind::destructive, buttons, message, nullptr,
        [self, move](std::optional<QVariant> result) {
            if (!self)
                return;
            // Two exact words lead on to an action. Not now pops no value, which becomes an empty
            // text here, so the record stays on the device and the tile can be used again later.
            const QString choice = result ? result->toString() : QString();
            if (choice != u"abandon" && choice != u"finish") {
                self->setDriveBusy(false);
                return;
            }
            // Abandoning clears the local record without calling the port, while finishing signs
            // out, signs in and claims again. The task works on its own copy of the flow, which
            // has to be mutable because both methods are not const.
            SettingsAccountMove flow = self->accountMove();
            UiTask::run(
                self.data(),
                [flow, move, choice]() mutable { return choice == u"abandon" ? flow.abandon() : flow.finish(move); },
                [self](UiTask::Outcome<SettingsAccountMove::Message> outcome) {
                    if (!self)
                        return;
                    self->setDriveBusy(false);
                    if (outcome.ok())
                        self->showStatus(outcome.value->text, outcome.value->tone);
                    // Reads the record again after the chosen step, so that the tile for the
                    // pending move goes or stays according to what is really stored.
                    self->loadSettings();
                });
        });
    if (!dialog) {
        setDriveBusy(false);
        return;
    }
    later->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, std::nullopt); });
    abandon->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(QStringLiteral("abandon"))); });
    if (finish)
        finish->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(QStringLiteral("finish"))); });
}

// ---------------------------------------------------------------------------------------------
// The page's own tiles and the slots of other areas

namespace {

// The page's registrations: `own` a tile this page builds itself, `slot` a place another area
// fills with its own tile.
struct TileTable {
    // A reference, so a table must not outlive the registry it was made for. The tables here are
    // used within one registering call.
    SettingsTileRegistry& registry;
    void own(const QString& id, SettingsSection section, int position, const QString& title,
             std::function<QWidget*(const SettingsTileContext&)> builder, bool adminOnly = false,
             bool needsRegistry = false) const
    {
        registry.add({id, section, position, title, std::move(builder), adminOnly, needsRegistry});
    }
    void slot(const QString& id, SettingsSection section, int position, const QString& title, bool adminOnly = false,
              bool needsRegistry = false) const
    {
        // The null builder is what makes this a slot: buildTile shows its disabled placeholder for
        // as long as the registered tile has none.
        registry.add({id, section, position, title, nullptr, adminOnly, needsRegistry});
    }
};

}  // namespace

void SettingsScreen::registerOwnTiles(SettingsTileRegistry& registry)
{
    registerClinicTiles(registry);
    registerBackupAndSyncTiles(registry);
    TileTable{registry}.slot(QStringLiteral("device-roster"), SettingsSection::devices, 10, QStringLiteral("Clinic devices"));
}

void SettingsScreen::registerClinicTiles(SettingsTileRegistry& registry)
{
    using S = SettingsSection;
    const TileTable t{registry};
    // Trimming decides whether there is anything to show, so an identifier of spaces alone counts
    // as unavailable; otherwise the text appears as stored. The builder reads the state when it
    // runs, so a rebuild is enough to bring in a new value.
    t.own(QStringLiteral("clinic-id"), S::clinic, 10, QStringLiteral("Clinic ID"), [](const SettingsTileContext& c) {
        const QString id = TextUtils::trim(c.page->state().clinicId);
        return c.page->buildSettingTile(id.isEmpty() ? QStringLiteral("Clinic identifier unavailable") : c.page->state().clinicId,
                                        ClinicalIcon::infoOutline, QStringLiteral("Clinic ID"));
    });
    t.own(QStringLiteral("device-name"), S::clinic, 20, QStringLiteral("Device name"), [](const SettingsTileContext& c) {
        const QString name = TextUtils::trim(c.page->state().deviceName);
        return c.page->buildSettingTile(name.isEmpty() ? QStringLiteral("Device name unavailable") : c.page->state().deviceName,
                                        ClinicalIcon::textFields, QStringLiteral("Device name"));
    });
    t.own(QStringLiteral("device-keys"), S::clinic, 30, QStringLiteral("Device keys"), &SettingsScreen::deviceKeysTile);
    // The two flags at the end are adminOnly and needsRegistry, in that order. With both true the
    // tile appears on an administrator's device in a build that has the registry runtime, and
    // buildTile leaves it out elsewhere.
    t.slot(QStringLiteral("rotate-clinic-key"), S::clinic, 40, QStringLiteral("Rotate clinic key"), true, true);
    t.own(QStringLiteral("move-clinic-account"), S::clinic, 45, QStringLiteral("Move clinic Google account"),
          &SettingsScreen::moveClinicAccountTile, true, true);
    // Registered whether or not a move is pending. Its builder answers null when there is none, so
    // the tile comes and goes with the rebuild after a load and nothing has to be registered
    // later.
    t.own(QStringLiteral("account-move-pending"), S::clinic, 46, QStringLiteral("Account move not finished"),
          &SettingsScreen::pendingAccountMoveTile, true, true);
    t.slot(QStringLiteral("terms"), S::clinic, 50, QStringLiteral("Terms and conditions"));
    t.own(QStringLiteral("open-source-licenses"), S::clinic, 60, QStringLiteral("Open-source licenses"),
        [](const SettingsTileContext& c) {
            // The tap handler copies the function and not the context, which is a local of the
            // build and gone by the time of a tap. The screen is created after the test, since
            // without push nothing would take it over.
            const auto push = c.push;
            return c.page->buildSettingTile(QStringLiteral("Read third-party software notices and credits."),
                                            ClinicalIcon::editNote, QStringLiteral("Open-source licenses"), [push] {
                                                if (push)
                                                    push(new OpenSourceLicensesScreen);
                                            });
        });
    t.slot(QStringLiteral("medicine-catalogue"), S::clinic, 70, QStringLiteral("Medicine catalogue"));
    t.slot(QStringLiteral("store-room"), S::clinic, 80, QStringLiteral("Store room"));
    t.own(QStringLiteral("take-clinic-with-you"), S::clinic, 90, QStringLiteral("Take your clinic with you"),
        [](const SettingsTileContext& c) {
            const auto push = c.push;
            return c.page->buildSettingTile(
                QStringLiteral("A plain, unencrypted copy in CSV that any spreadsheet can open. Your data, yours to keep or move."),
                ClinicalIcon::driveFileMove, QStringLiteral("Take your clinic with you"), [push] {
                    if (push)
                        push(new ClinicExportScreen);
                });
        });
    t.own(QStringLiteral("bring-in-old-records"), S::clinic, 100, QStringLiteral("Bring in old clinic records"),
        [](const SettingsTileContext& c) {
            const auto push = c.push;
            return c.page->buildSettingTile(
                QStringLiteral("Patients, appointments, bills and prescription photos from the previous app. Nothing already "
                               "here is replaced, and running it twice is safe."),
                ClinicalIcon::download, QStringLiteral("Bring in old clinic records"), [push] {
                    if (push)
                        push(new VaskeronImportScreen);
                });
        });
    t.slot(QStringLiteral("where-clinic-stands"), S::clinic, 110, QStringLiteral("Where this clinic stands"));
    t.own(QStringLiteral("who-uses-this-device"), S::clinic, 120, QStringLiteral("Who uses this device"),
        [](const SettingsTileContext& c) {
            // The options are looked up through the page when the tile is tapped, not copied when
            // it is built. The guarded pointer covers a tap handler that outlives the page.
            QPointer<SettingsScreen> self(c.page);
            return c.page->buildSettingTile(
                QStringLiteral("Names, roles and PINs for the people at this computer, and a year of what was done on it. "
                               "Kept on this device only."),
                ClinicalIcon::person, QStringLiteral("Who uses this device"), [self] {
                    if (self && self->options().openClinicUsers)
                        self->options().openClinicUsers();
                });
        });
    t.slot(QStringLiteral("records-due-for-review"), S::clinic, 130, QStringLiteral("Records due for review"));
    t.slot(QStringLiteral("note-templates"), S::clinic, 140, QStringLiteral("Note templates"));
    t.own(QStringLiteral("replay-tutorial"), S::clinic, 150, QStringLiteral("Replay tutorial"), [](const SettingsTileContext& c) {
        QPointer<SettingsScreen> self(c.page);
        return c.page->buildSettingTile(QStringLiteral("Review the clinic setup and daily workflow."), ClinicalIcon::helpOutline,
                                        QStringLiteral("Replay tutorial"), [self] {
                                            if (self && self->options().openTutorial)
                                                self->options().openTutorial();
                                        });
    });
}

void SettingsScreen::registerBackupAndSyncTiles(SettingsTileRegistry& registry)
{
    using S = SettingsSection;
    const TileTable t{registry};
    t.own(QStringLiteral("drive-backup"), S::backupAndSync, 10, QStringLiteral("Google Drive backup"), &DriveBackupCard::build);
    // The single true is adminOnly; needsRegistry keeps its default, so this slot does not depend
    // on the registry runtime. The slots after it are open to devices without the administrator
    // flag.
    t.slot(QStringLiteral("attachment-recovery"), S::backupAndSync, 15, QStringLiteral("Review attachment recovery"), true);
    t.slot(QStringLiteral("backup-to-file"), S::backupAndSync, 20, QStringLiteral("Back up this clinic to a file"));
    t.slot(QStringLiteral("check-backup"), S::backupAndSync, 30, QStringLiteral("Check a backup file"));
    t.slot(QStringLiteral("restore-backup"), S::backupAndSync, 40, QStringLiteral("Restore this clinic from a file"));
    t.own(QStringLiteral("reset-drive-setup"), S::backupAndSync, 90, QStringLiteral("Reset Google Drive setup"),
          &SettingsScreen::resetDriveSetupTile);
}

QWidget* SettingsScreen::deviceKeysTile(const SettingsTileContext& c)
{
    const DeviceKeyCustody custody = c.page->state().custody;
    // Both ways of holding the keys are shown as a success, since either is a finished setup.
    // undecided is neutral and no warning: the keys are set up when the device first joins a
    // clinic.
    auto* chip = new ClinicalStatusChip(custodyChip(custody), custody == DeviceKeyCustody::undecided
                                                                  ? ClinicalStatusTone::neutral
                                                                  : ClinicalStatusTone::success);
    return c.page->buildSettingTile(custodyText(custody), ClinicalIcon::checkCircleOutline, QStringLiteral("Device keys"),
                                    nullptr, chip);
}

QWidget* SettingsScreen::moveClinicAccountTile(const SettingsTileContext& c)
{
    SettingsScreen* page = c.page;
    QPointer<SettingsScreen> self(page);
    QWidget* tile = page->buildSettingTile(
        QStringLiteral("Rebind the clinic to a different Google account and upload the backup there from scratch."),
        ClinicalIcon::sync, QStringLiteral("Move clinic Google account"), [self] {
            if (self)
                self->rebindDriveAccount();
        });
    // Taken from the flag as it is at build time. The tile is not enabled again by itself; that
    // comes from setDriveBusy, which builds the page anew when the flag changes.
    tile->setEnabled(!page->state().driveBusy);
    return tile;
}

QWidget* SettingsScreen::pendingAccountMoveTile(const SettingsTileContext& c)
{
    SettingsScreen* page = c.page;
    // A reference into the page's state, good for as long as this builder runs. The tap handler
    // does not use it, and resumeRebind takes a copy of its own.
    const std::optional<PendingDriveRebind>& move = page->state().pendingMove;
    if (!move)
        return nullptr;
    const SettingsEnvironment& env = page->environment();
    // The tile shows how things stood when it was built. resumeRebind asks the clock again on a
    // tap, so the dialog may already treat as lapsed a move that the tile still calls unfinished.
    const bool expired = move->hasExpired(env.clock ? env.clock->now() : Clock::system().now());
    auto* chip = expired ? new ClinicalStatusChip(QStringLiteral("Lapsed"), ClinicalStatusTone::neutral)
                         : new ClinicalStatusChip(QStringLiteral("Unfinished"), ClinicalStatusTone::warning);
    QPointer<SettingsScreen> self(page);
    return page->buildSettingTile(
        expired ? QStringLiteral("A move to ") + move->expectedEmail
                      + QStringLiteral(" was prepared here and the window for finishing it has passed. Abandon it, "
                                       "and start the move again if the clinic has not moved.")
                : QStringLiteral("A move to ") + move->expectedEmail
                      + QStringLiteral(" was started here and this device never saw it through. Finish it or "
                                       "abandon it here."),
        ClinicalIcon::warningAmber,
        expired ? QStringLiteral("Account move left over") : QStringLiteral("Account move not finished"),
        [self] {
            if (self)
                self->resumeRebind();
        },
        chip, expired ? ClinicalStatusTone::neutral : ClinicalStatusTone::warning);
}

QWidget* SettingsScreen::resetDriveSetupTile(const SettingsTileContext& c)
{
    SettingsScreen* page = c.page;
    QPointer<SettingsScreen> self(page);
    // driveBusy is shared with the account move and with forgetting the device, so the tile is
    // disabled and carries its chip during those as well.
    const bool busy = page->state().driveBusy;
    QWidget* tile = page->buildSettingTile(
        QStringLiteral("Clear sign-in and sync setup mistakes without deleting clinic records or messaging data."),
        ClinicalIcon::restart, QStringLiteral("Reset Google Drive setup"),
        [self] {
            if (self)
                self->resetHumanSetupErrors();
        },
        busy ? new ClinicalStatusChip(QStringLiteral("Resetting"), ClinicalStatusTone::info) : nullptr);
    tile->setEnabled(!busy);
    return tile;
}
