/*
 * Walks an administrator through replacing the clinic's data from a backup file in a fixed order:
 * pick a file, confirm the replacement, enter the passphrase, run the restore. choose() stores the
 * file and its kind, confirm() sets the flag that restore() insists on, and restore() hands copies
 * of these to the environment's callback through UiTask. The answer, a report or an exception, is
 * turned into sentences by the static message functions. When a run ends the confirmation is
 * spent, so another attempt starts again from choosing a file.
 */
#include "screens/backup/clinic_restore_screen.h"

#include "runtime/halvyra_error.h"
#include "runtime/ui_task.h"
#include "screens/shell_widgets.h"
#include "services/security/privileged_action_denied.h"
#include "services/security/privileged_action_guard.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QApplication>


namespace {
const QString kAdministratorRequired = QStringLiteral("administrator_required");
const QString kRestored = QStringLiteral("This clinic has been restored");
const QString kAttention = QStringLiteral("Restore needs attention");
// Used for an exception other than a denied action. Such a failure does not tell how far the
// restore got, so the text makes no promise about the data.
const QString kUnconfirmed =
    QStringLiteral("Restore could not be confirmed. Close and reopen Halvyra to check its state before trying again.");
}  // namespace

// Both texts end with the chosen path after a blank line, so the user can check which file is
// about to be used. The kind of backup decides what is said about photos and scans: a full archive
// replaces media, a database-only file does not.
QString ClinicRestoreScreen::confirmationMessage(bool fullArchive, const QString& path)
{
    const QString body = fullArchive
                             ? QStringLiteral("Database records and media referenced by this backup will replace the "
                                              "corresponding clinic data on this device. Current patient erasures still "
                                              "apply. Previous data is retained for recovery.")
                             : QStringLiteral("Database records on this device will be replaced with the ones in this "
                                              "backup. Photos, scans and document files are not inside it and will not "
                                              "be replaced by this file. The clinic that is here now is kept aside as a "
                                              "file, not deleted, so this can be undone.");
    return body + QStringLiteral("\n\n") + path;
}

// Picks the text in order: a restored full archive, a restored database-only backup, then failure.
// With 1200 rows and 35 media files the first begins "1200 database records and 35 media files
// were restored".
QString ClinicRestoreScreen::reportMessage(const ClinicBackupReport& report, bool fullArchive)
{
    if (report.ok && fullArchive)
        return QString::number(report.totalRows()) + QStringLiteral(" database records and ")
               + QString::number(report.mediaFileCount)
               + QStringLiteral(" media files were restored. Current patient erasures remain in effect. Close and reopen "
                                "Halvyra to refresh all screens. Previous data has been retained for recovery.");
    if (report.ok)
        return QString::number(report.totalRows()) + QStringLiteral(" database records across ")
               + QString::number(report.tableCount())
               + QStringLiteral(" tables are back on this device. Photos, scans and document files are not inside it. "
                                "Close and reopen Halvyra so every screen reads the restored records.\n\nThe clinic that "
                                "was here before is kept at ")
               + report.path.value_or(QString()) + QStringLiteral(". Delete it once you are satisfied.");
    // A failed report may still carry a path. It is then named as the recovery file to keep,
    // whereas after a successful database-only restore the same field names the former clinic's
    // file, which may be deleted.
    QString text = report.message.value_or(QStringLiteral("That backup could not be restored."));
    if (report.path)
        text += QStringLiteral("\n\nRecovery file: ") + *report.path
                + QStringLiteral(". Do not delete this file. Contact support before trying another restore.");
    return text;
}

// The code matters only for a database-only backup. describePresenceDenial() gives a phrase that
// completes "did not run because", or nothing, and then the general sentence is used.
QString ClinicRestoreScreen::refusalMessage(const QString& code, bool fullArchive)
{
    if (fullArchive)
        return QStringLiteral("This restore could not be authorized. Nothing was changed. Try selecting the backup again.");
    if (const std::optional<QString> presence = describePresenceDenial(code))
        return QStringLiteral("The restore did not run because ") + *presence
               + QStringLiteral(". Nothing was changed. Photos, scans and document files are not inside it.");
    return QStringLiteral("This restore could not be authorized. Nothing was changed. Try selecting the backup again. "
                          "Photos, scans and document files are not inside it.");
}

ClinicRestoreScreen::ClinicRestoreScreen(BackupScreensEnvironment env, QWidget* parent)
    : QWidget(parent), _env(std::move(env))
{
    setObjectName(QStringLiteral("clinic-restore-screen"));
    setProperty("route", QStringLiteral("/restore-clinic"));
    // An unset callback counts as not being an administrator. This value only sets the page's
    // first look; choose() and restore() ask again when they are used.
    const bool admin = _env.isAdministrator && _env.isAdministrator();
    QList<QWidget*> rows;
    rows.append(ShellWidgets::text(QStringLiteral("Restores database records and the media included in a backup. The "
                                                  "previous database and replaced media are retained for recovery. Older "
                                                  "database-only backups restore records only."),
                                   ShellWidgets::Role::muted));
    _choose = new ClinicalButton(QStringLiteral("Choose a backup file to restore"), ClinicalButtonVariant::secondary,
                                 [this] { choose(); });
    _choose->setObjectName(QStringLiteral("clinic-restore-choose"));
    rows.append(ShellWidgets::row({_choose}));
    _confirmTitle = ShellWidgets::text(QString(), ShellWidgets::Role::title);
    _confirmTitle->setObjectName(QStringLiteral("clinic-restore-confirm-title"));
    _confirmText = ShellWidgets::text(QString(), ShellWidgets::Role::body);
    _confirm = new ClinicalButton(QStringLiteral("Replace from backup"), ClinicalButtonVariant::destructive,
                                  [this] { confirm(); });
    _confirm->setObjectName(QStringLiteral("clinic-restore-confirm"));
    rows.append(_confirmTitle);
    rows.append(_confirmText);
    rows.append(ShellWidgets::row({_confirm}));
    _passphrase = new ClinicalTextField(QStringLiteral("Backup passphrase"));
    _passphrase->setObjectName(QStringLiteral("clinic-restore-passphrase"));
    _passphrase->setObscureText(true);
    _passphrase->setOnSubmitted([this](const QString&) { restore(); });
    rows.append(_passphrase);
    _restore = new ClinicalButton(QStringLiteral("Restore clinic"), ClinicalButtonVariant::primary, [this] { restore(); });
    _restore->setObjectName(QStringLiteral("clinic-restore-start"));
    rows.append(ShellWidgets::row({_restore}));
    _outcomeTitle = ShellWidgets::text(QString(), ShellWidgets::Role::title);
    _outcomeTitle->setObjectName(QStringLiteral("clinic-restore-outcome-title"));
    _outcome = ShellWidgets::text(QString(), ShellWidgets::Role::body);
    _outcome->setObjectName(QStringLiteral("clinic-restore-outcome"));
    rows.append(_outcomeTitle);
    rows.append(_outcome);
    // The later steps start hidden and are uncovered one at a time, by choose() and then by
    // confirm(). That is why disabling the first button is enough for someone who is not an
    // administrator.
    _confirm->setVisible(false);
    _passphrase->setVisible(false);
    _restore->setVisible(false);
    if (!admin) {
        _choose->setEnabled(false);
        _outcome->setText(kAdministratorRequired);
    }
    ShellWidgets::settingsPage(this, ShellWidgets::column(rows, 16), QStringLiteral("Restore this clinic from a file"));
    setFocusProxy(_choose);
}

QString ClinicRestoreScreen::confirmationTitle() const { return _confirmTitle->text(); }
QString ClinicRestoreScreen::confirmationText() const { return _confirmText->text(); }
QString ClinicRestoreScreen::outcomeTitle() const { return _outcomeTitle->text(); }
QString ClinicRestoreScreen::outcomeText() const { return _outcome->text(); }

void ClinicRestoreScreen::choose()
{
    if (!_env.isAdministrator || !_env.isAdministrator() || !_env.pickBackupFile)
        return;
    const std::optional<QString> path = _env.pickBackupFile(this);
    // Picking nothing leaves an earlier file, its confirmation and the visible controls as they
    // were.
    if (!path)
        return;
    _file = *path;
    // Decided once per chosen file, so that the confirmation, the passphrase hint, the restore
    // call and the outcome text agree on the kind. Without the callback the file is treated as
    // database-only.
    _fullArchive = _env.isFullArchive && _env.isFullArchive(_file);
    // A confirmation belongs to one file: after confirming file A and then choosing file B,
    // restore() must not run until B is confirmed too.
    _confirmed = false;
    _confirmTitle->setText(QStringLiteral("Replace this clinic?"));
    _confirmText->setText(confirmationMessage(_fullArchive, _file));
    _confirm->setVisible(true);
    _passphrase->setVisible(false);
    _restore->setVisible(false);
    showOutcome(QString(), QString());
    _confirm->setFocus();
}

void ClinicRestoreScreen::confirm()
{
    if (_file.isEmpty())
        return;
    _confirmed = true;
    _confirm->setVisible(false);
    _passphrase->setHelpText(_fullArchive ? QStringLiteral("Enter the passphrase for this encrypted database and media backup.")
                                            : QStringLiteral("Enter the passphrase this backup was created with. This file "
                                                             "contains database records only; photos, scans and document "
                                                             "files are not inside it."));
    _passphrase->setVisible(true);
    _restore->setVisible(true);
    _passphrase->setFocus();
}

void ClinicRestoreScreen::setWorking(bool working)
{
    _restore->setBusyLabel(working ? std::optional<QString>(QStringLiteral("Working")) : std::nullopt);
    _restore->setBusy(working);
    // The size hint is read after the label and busy state are set, so the minimum width follows
    // what the button shows now.
    _restore->setMinimumWidth(_restore->sizeHint().width());
    _restore->setEnabled(!working);
    _choose->setEnabled(!working);
    _passphrase->setEnabled(!working);
    // The disabled controls let go of the keyboard: it comes back to the page once the work is
    // over, so that Escape leaves it and Tab goes on from here.
    if (!working && !isAncestorOf(QApplication::focusWidget()))
        _choose->setFocus(Qt::OtherFocusReason);
}

void ClinicRestoreScreen::showOutcome(const QString& title, const QString& text)
{
    _outcomeTitle->setText(title);
    _outcome->setText(text);
}

void ClinicRestoreScreen::restore()
{
    if (!_env.isAdministrator || !_env.isAdministrator()) {
        showOutcome(QString(), kAdministratorRequired);
        return;
    }
    // Enter in the passphrase field arrives here as well as the button, so the order of steps is
    // enforced by this test and not only by which controls are visible.
    if (_file.isEmpty() || !_confirmed || !_env.restoreFromFile)
        return;
    setWorking(true);
    showOutcome(QString(), QString());
    // The work gets copies of the environment, file, passphrase and kind, and so does not reach
    // into the widget while it runs. The kind is also kept for the result, which must describe the
    // backup that was actually used.
    auto env = _env;
    const bool full = _fullArchive;
    UiTask::run(
        this,
        [env, file = _file, passphrase = _passphrase->text(), full] { return env.restoreFromFile(file, passphrase, full); },
        [this, full](UiTask::Outcome<ClinicBackupReport> outcome) {
            setWorking(false);
            // The passphrase is cleared from the field whether the restore succeeded or failed.
            _passphrase->setText(QString());
            if (!outcome.ok()) {
                // The failure arrives as a stored exception; rethrowing it lets the catch clauses
                // sort it by type. Only a denial may say that nothing was changed.
                try {
                    std::rethrow_exception(outcome.failure);
                } catch (const PrivilegedActionDenied& denied) {
                    showOutcome(kAttention, refusalMessage(denied.denialCode(), full));
                } catch (...) {
                    showOutcome(kAttention, kUnconfirmed);
                }
            } else {
                const ClinicBackupReport& report = *outcome.value;
                showOutcome(report.ok ? kRestored : kAttention, reportMessage(report, full));
            }
            // With the flag cleared and the confirm button already hidden by confirm(), the only
            // way to another run is through choose().
            _confirmed = false;
            _passphrase->setVisible(false);
            _restore->setVisible(false);
            // Emitted last, when the outcome text and the controls have their final state for a
            // listener to read.
            Q_EMIT finished();
        });
}
