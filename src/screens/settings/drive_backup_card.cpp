/*
 * Builds the Google Drive card of the settings page and carries out its connect, disconnect and
 * change actions. The card keeps no state: build reads the page's state, and its buttons call the
 * static actions with a guarded page pointer. An action marks the page busy, runs the
 * environment's callbacks through UiTask, then clears the flag, reloads the settings and reports a
 * status. The busy flag is shared by all three, so a second action is refused while one is
 * running.
 */
#include "screens/settings/drive_backup_card.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/settings/drive_account_mismatch_dialog.h"
#include "screens/settings/settings_screen.h"
#include "screens/settings/settings_tile_registry.h"
#include "screens/shell_widgets.h"
#include "services/drive/google_drive_account_coordinator.h"
#include "services/registry/describe_registry_auth_failure.h"
#include "theme/clinical_colors.h"
#include "widgets/clinical/clinical_adaptive_row.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_spinner.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QPointer>

namespace {

void logLine(const QString& line) { DebugLog::print(QStringLiteral("SettingsScreen: "), line); }

// Rethrows the stored exception to recover its type. Anything not derived from std::exception
// falls through to "unknown error". The pointer must not be null, so call this only for an outcome
// that is not ok.
QString failureText(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return describeRegistryAuthFailure(e);
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

}  // namespace

QWidget* DriveBackupCard::build(const SettingsTileContext& context)
{
    SettingsScreen* page = context.page;
    // The buttons may outlive the page pointer's validity, so their handlers capture this guarded
    // one; the actions accept null and return.
    QPointer<SettingsScreen> self(page);
    const SettingsScreen::State& state = page->state();
    auto* card = new ClinicalCard;
    card->setObjectName(QStringLiteral("settings-drive-card"));
    // An empty drive status means it has not been read yet, which is different from not connected.
    // Returning early keeps Connect and Disconnect off the card until the real state is known.
    if (!state.drive) {
        card->setTone(ClinicalCardTone::info);
        card->setTitle(QStringLiteral("Checking backup status"));
        auto* spinner = new ClinicalSpinner(18, 2, [](const ClinicalColors& c) { return c.inkSubtle; });
        auto* text = ShellWidgets::text(QStringLiteral("Reading the Google Drive connection."), ShellWidgets::Role::muted);
        card->setChild(ShellWidgets::row({spinner, text}));
        card->setSemanticLabel(QStringLiteral("Checking backup status. Reading the Google Drive connection."));
        return card;
    }
    const GoogleDriveAuthStatus& drive = *state.drive;
    // Trimmed so that an address made only of spaces counts as missing; the card then says the
    // clinic account is connected instead of showing "Connected as ." with no name.
    const QString email = TextUtils::trim(drive.accountEmail.value_or(QString()));
    card->setTone(drive.connected ? ClinicalCardTone::success : ClinicalCardTone::info);
    card->setTitle(drive.connected ? QStringLiteral("Backup connected") : QStringLiteral("Backup not connected"));
    const QString line = !drive.connected ? QStringLiteral("Connect the clinic Google account for encrypted data and media sync.")
                         : email.isEmpty() ? QStringLiteral("The clinic backup account is connected.")
                                           : QStringLiteral("Connected as ") + email + QStringLiteral(".");
    auto* lineLabel = ShellWidgets::text(line, ShellWidgets::Role::muted);
    lineLabel->setObjectName(QStringLiteral("settings-drive-line"));
    auto* texts = ShellWidgets::column({ShellWidgets::text(QStringLiteral("Google Drive backup"), ShellWidgets::Role::label),
                                        lineLabel},
                                       4);
    QList<QWidget*> actions;
    // While an action runs, the chip replaces the buttons altogether, so none can be pressed. The
    // actions test the same flag themselves for calls that arrive another way.
    if (state.driveBusy) {
        auto* chip = new ClinicalStatusChip(QStringLiteral("Updating connection"), ClinicalStatusTone::info);
        chip->setIcon(ClinicalIcon::hourglass);
        actions.append(chip);
    } else if (drive.connected) {
        // Changing the account is offered to administrators only, while Disconnect appears for
        // everyone on a connected device. This only hides the button; the change made below checks
        // the right again when it runs.
        if (state.admin) {
            auto* change = new ClinicalButton(QStringLiteral("Change account"), ClinicalButtonVariant::quiet,
                                              [self] { DriveBackupCard::changeDriveAccount(self); });
            change->setObjectName(QStringLiteral("settings-drive-change"));
            actions.append(change);
        }
        auto* disconnect = new ClinicalButton(QStringLiteral("Disconnect"), ClinicalButtonVariant::secondary,
                                              [self] { DriveBackupCard::disconnectDriveBackup(self); });
        disconnect->setObjectName(QStringLiteral("settings-drive-disconnect"));
        actions.append(disconnect);
    } else {
        auto* connect = new ClinicalButton(QStringLiteral("Connect Google Drive"), ClinicalButtonVariant::primary,
                                           [self] { DriveBackupCard::connectDriveBackup(self); });
        connect->setObjectName(QStringLiteral("settings-drive-connect"));
        actions.append(connect);
    }
    card->setChild(new ClinicalAdaptiveRow(texts, ShellWidgets::row(actions, 8, false), 560));
    // Reuses the visible line, so what a screen reader announces matches the text on the card.
    card->setSemanticLabel(card->toneLineText() + QStringLiteral(". Google Drive backup. ") + line);
    return card;
}

// Connecting can fail in two ways: by an exception, or by connectDrive returning false with an
// optional reason. Each has its own message.
void DriveBackupCard::connectDriveBackup(SettingsScreen* page)
{
    if (!page || page->state().driveBusy)
        return;
    QPointer<SettingsScreen> self(page);
    page->setDriveBusy(true);
    // The environment is copied so that the work needs nothing from the page, which may be
    // destroyed before it ends.
    const SettingsEnvironment env = page->environment();
    // Carries the results from the work to the handler. The email stays empty unless the
    // connection succeeded and the coordinator has its ports.
    struct Outcome {
        bool connected = false;
        std::optional<QString> lastError;
        QString email;
    };
    UiTask::run(
        page,
        [env] {
            // A missing callback is turned into an exception, so it reaches the user through the
            // same failure branch as a real error.
            if (!env.connectDrive)
                throw StateError(QStringLiteral("drive_unavailable"));
            Outcome out;
            out.connected = env.connectDrive();
            // Read straight after the attempt, so the reason belongs to this connect and not to a
            // later one.
            out.lastError = env.driveLastError ? env.driveLastError() : std::nullopt;
            if (out.connected && GoogleDriveAccountCoordinator::instance().hasPorts())
                out.email = GoogleDriveAccountCoordinator::instance().getConsistency().currentEmail;
            return out;
        },
        [self](UiTask::Outcome<Outcome> outcome) {
            if (!self)
                return;
            // Cleared before the outcome is examined, so success and failure both unlock the card.
            // The reload then fetches the state anew instead of assuming what the action achieved.
            self->setDriveBusy(false);
            self->loadSettings();
            if (!outcome.ok()) {
                // The log gets just the exception's type, while the fuller description goes to the
                // screen.
                logLine(QStringLiteral("Connect Drive Backup error: ") + HalvyraError::typeNameOf(outcome.failure));
                self->showStatus(QStringLiteral("Could not connect Google Drive backup: ") + failureText(outcome.failure),
                                 ClinicalStatusTone::danger);
                return;
            }
            if (outcome.value->connected) {
                self->showStatus(QStringLiteral("Google Drive backup connected."), ClinicalStatusTone::success);
                // Devices of the clinic still on another account are listed right away.
                if (!outcome.value->email.isEmpty())
                    DriveAccountMismatchDialog::showPostConnectIfNeeded(self, outcome.value->email);
                return;
            }
            // Reached when connectDrive returned false without throwing. With the reason "Sign-in
            // cancelled" the message ends in those words; with none it ends in "Check OAuth
            // setup."
            const QString reason = outcome.value->lastError.value_or(QString());
            self->showStatus(QStringLiteral("Could not connect Google Drive backup.")
                                 + (reason.isEmpty() ? QStringLiteral(" Check OAuth setup.") : QLatin1Char(' ') + reason),
                             ClinicalStatusTone::danger);
        });
}

// Follows the same busy, run, reload and report sequence as connecting, but the work returns no
// value: finishing without an exception is the success.
void DriveBackupCard::disconnectDriveBackup(SettingsScreen* page)
{
    if (!page || page->state().driveBusy)
        return;
    QPointer<SettingsScreen> self(page);
    page->setDriveBusy(true);
    const SettingsEnvironment env = page->environment();
    UiTask::run(
        page,
        [env] {
            if (!env.disconnectDrive)
                throw StateError(QStringLiteral("drive_unavailable"));
            env.disconnectDrive();
        },
        [self](UiTask::Outcome<void> outcome) {
            if (!self)
                return;
            self->setDriveBusy(false);
            self->loadSettings();
            if (!outcome.ok()) {
                logLine(QStringLiteral("Disconnect Drive Backup error: ") + HalvyraError::typeNameOf(outcome.failure));
                // After a failure it is unknown how far the disconnect got, so the text warns that
                // access may remain instead of claiming nothing changed.
                self->showStatus(QStringLiteral("Google Drive was not disconnected (") + HalvyraError::typeNameOf(outcome.failure)
                                     + QStringLiteral("). This device may still have access; try again."),
                                 ClinicalStatusTone::danger);
                return;
            }
            self->showStatus(QStringLiteral("Google Drive backup disconnected."), ClinicalStatusTone::neutral);
        });
}

// Changing means disconnecting here and letting the user connect again; no new account is chosen
// in this method, except where the page's own rebinding takes over.
void DriveBackupCard::changeDriveAccount(SettingsScreen* page)
{
    if (!page || page->state().driveBusy)
        return;
    // With a registry runtime the page handles the whole change, including any prompt, so neither
    // the confirmation nor the disconnect below runs.
    if (page->environment().registryRuntime) {
        page->rebindDriveAccount();
        return;
    }
    QPointer<SettingsScreen> self(page);
    page->confirmAction(
        QStringLiteral("Change account"),
        QStringLiteral("This disconnects Google Drive on this device. After you reconnect, the other devices of the clinic "
                       "are asked to use the same clinic Google account."),
        QStringLiteral("Change Google account?"), [self] {
            // The confirmation can stay open for long, so the page is tested again before use.
            if (!self)
                return;
            // Set only after the user confirms; backing out of the dialog leaves the card as it
            // was.
            self->setDriveBusy(true);
            const SettingsEnvironment env = self->environment();
            UiTask::run(
                self.data(),
                [env] {
                    // Administrator rights are checked at the moment of the change, since the
                    // state the card was built from may be out of date. A missing isAdmin callback
                    // counts as no rights, and nothing is disconnected.
                    if (!env.isAdmin || !env.isAdmin())
                        throw StateError(QStringLiteral("administrator_required"));
                    if (!env.disconnectDrive)
                        throw StateError(QStringLiteral("drive_unavailable"));
                    // Comes before the token is cleared: if disconnecting throws, the clearing is
                    // skipped and the failure message is shown.
                    env.disconnectDrive();
                    // The Drive client must not keep using the old account's token.
                    if (env.clearDriveToken)
                        env.clearDriveToken();
                },
                [self](UiTask::Outcome<void> outcome) {
                    if (!self)
                        return;
                    self->setDriveBusy(false);
                    self->loadSettings();
                    if (!outcome.ok()) {
                        logLine(QStringLiteral("Google Drive account change failed: ")
                                + HalvyraError::typeNameOf(outcome.failure));
                        self->showStatus(QStringLiteral("Could not change Google Drive account. Please try again."),
                                         ClinicalStatusTone::danger);
                        return;
                    }
                    // Tells the user to reconnect because the device is now left without a Drive
                    // account; nothing here starts the new connection.
                    self->showStatus(
                        QStringLiteral("Google Drive disconnected on this device. Reconnect with the new clinic Google account."),
                        ClinicalStatusTone::success);
                });
        });
}
