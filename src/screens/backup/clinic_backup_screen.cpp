/*
 * Builds the page that writes an encrypted backup of the whole clinic, and runs that backup. Enter
 * in the passphrase field and the button both lead to one method, which checks the administrator
 * right, the passphrase and the destination in that order before starting a task. The export runs
 * in the task on copied values, and its completion returns to the page to unlock the controls,
 * show the result and signal the end. The outcome label carries refusals, errors and successes
 * alike.
 */
#include "screens/backup/clinic_backup_screen.h"

#include "runtime/halvyra_error.h"
#include "runtime/ui_task.h"
#include "screens/shell_widgets.h"
#include "services/backup/clinic_backup_service.h"
#include "services/security/clinical_canonical_database_export_authorization.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QApplication>

namespace {
const QString kAdministratorRequired = QStringLiteral("administrator_required");
const QString kFailed = QStringLiteral(
    "The full backup could not be completed. Check that all recorded media is available on this device and that "
    "the destination has enough space, then try again.");
}  // namespace

ClinicBackupScreen::ClinicBackupScreen(BackupScreensEnvironment env, QWidget* parent)
    : QWidget(parent), _env(std::move(env))
{
    setObjectName(QStringLiteral("backup-clinic-screen"));
    setProperty("route", QStringLiteral("/backup-clinic"));
    QList<QWidget*> rows;
    // Without a function to ask, the user counts as no administrator. This answer only sets how
    // the page first looks; the start method asks again.
    const bool admin = _env.isAdministrator && _env.isAdministrator();
    rows.append(ShellWidgets::text(
        QStringLiteral("The backup holds every patient record and media file of this clinic, encrypted with the "
                       "passphrase you choose. Keep the passphrase safe: without it the file cannot be opened."),
        ShellWidgets::Role::muted));
    _passphrase = new ClinicalTextField(QStringLiteral("Backup passphrase"));
    _passphrase->setObjectName(QStringLiteral("backup-passphrase"));
    _passphrase->setObscureText(true);
    _passphrase->setOnChanged([this](const QString& text) {
        // An empty field shows no problem, so the page does not open with a complaint and clearing
        // the field removes the last one. An empty passphrase is put to the same check when the
        // backup is started.
        _passphrase->setErrorText(text.isEmpty() ? std::nullopt : ClinicBackupService::passphraseProblem(text));
    });
    _passphrase->setOnSubmitted([this](const QString&) { start(); });
    rows.append(_passphrase);
    _start = new ClinicalButton(QStringLiteral("Back up this clinic to a file"), ClinicalButtonVariant::primary,
                                [this] { start(); });
    _start->setObjectName(QStringLiteral("backup-start"));
    rows.append(ShellWidgets::row({_start}));
    _outcome = ShellWidgets::text(QString(), ShellWidgets::Role::body);
    _outcome->setObjectName(QStringLiteral("backup-outcome"));
    rows.append(_outcome);
    if (!admin) {
        _passphrase->setEnabled(false);
        _start->setEnabled(false);
        _outcome->setText(kAdministratorRequired);
    }
    ShellWidgets::settingsPage(this, ShellWidgets::column(rows, 16), QStringLiteral("Back up this clinic to a file"));
    setFocusProxy(_passphrase);
}

QString ClinicBackupScreen::outcomeText() const { return _outcome->text(); }

// Called in pairs around the task: true before it starts, false first thing in its completion.
// Both controls are locked meanwhile, so neither Enter nor the button can start a second backup.
void ClinicBackupScreen::setWorking(bool working)
{
    _start->setBusyLabel(working ? std::optional<QString>(QStringLiteral("Working")) : std::nullopt);
    _start->setBusy(working);
    // Measured after the label has changed, so the minimum width follows the text now shown.
    _start->setMinimumWidth(_start->sizeHint().width());
    _start->setEnabled(!working);
    _passphrase->setEnabled(!working);
    // The disabled controls let go of the keyboard: it comes back to the page once the work is
    // over, so that Escape leaves it and Tab goes on from here.
    if (!working && !isAncestorOf(QApplication::focusWidget()))
        _passphrase->setFocus(Qt::OtherFocusReason);
}

void ClinicBackupScreen::start()
{
    // The right is asked for at each start and not taken from the constructor, since it may have
    // changed while the page was open.
    if (!_env.isAdministrator || !_env.isAdministrator()) {
        _outcome->setText(kAdministratorRequired);
        return;
    }
    const QString passphrase = _passphrase->text();
    // The problem found is the text shown under the field. Nothing has been locked yet, so the
    // user can correct it and start again.
    if (auto problem = ClinicBackupService::passphraseProblem(passphrase)) {
        _passphrase->setErrorText(problem);
        return;
    }
    _passphrase->setErrorText(std::nullopt);
    // The destination first: the presence grant lasts 30 seconds and the export redeems it
    // at once, so the dialog's time does not count against it.
    const std::optional<QString> destination = _env.pickDestination ? _env.pickDestination(this) : std::nullopt;
    // Leaving the file dialog without a choice ends here, with the passphrase kept and no finished
    // signal.
    if (!destination || destination->isEmpty())
        return;
    setWorking(true);
    _outcome->setText(QString());
    // A copy for the task, so that the work does not reach into the page's members while it runs.
    auto env = _env;
    UiTask::run(
        this,
        [env, destination = *destination, passphrase] {
            // Grant and export follow each other in one task, and an exception from either arrives
            // in the completion as its failure.
            auto authorization = env.requestAuthorization();
            return env.exportFull(destination, *authorization, passphrase);
        },
        [this](UiTask::Outcome<ClinicBackupReport> outcome) {
            setWorking(false);
            if (!outcome.ok()) {
                try {
                    std::rethrow_exception(outcome.failure);
                } catch (const HalvyraError& e) {
                    // Sorted by parts of the code, so a code such as "presence_expired" leads to
                    // the PIN sentence. Other codes, and exceptions of other types, get the
                    // general failure text.
                    _outcome->setText(e.code().contains(QLatin1String("presence")) || e.code().contains(QLatin1String("grant"))
                                          ? QStringLiteral("The backup needs your PIN. Nothing was written.")
                                          : kFailed);
                } catch (...) {
                    _outcome->setText(kFailed);
                }
                Q_EMIT finished();
                return;
            }
            const ClinicBackupReport& report = *outcome.value;
            if (report.ok)
                _outcome->setText(QStringLiteral("Backed up %1 database records and %2 media files in an encrypted backup.")
                                      .arg(report.totalRows())
                                      .arg(report.mediaFileCount));
            else
                _outcome->setText(report.message.value_or(kFailed));
            // Once a report is there, good or bad, the passphrase is taken off the page. The
            // exception branch above returns earlier and leaves it in the field for another try.
            _passphrase->setText(QString());
            _passphrase->setErrorText(std::nullopt);
            // Sent after the text and controls are settled, so a listener sees the final state.
            // Both ways through the completion send it.
            Q_EMIT finished();
        });
}
