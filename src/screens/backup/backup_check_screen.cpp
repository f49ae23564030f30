/*
 * Builds the backup check page and runs one check at a time from it. Choosing a file stores its
 * path and shows its name; the check button and Enter in the passphrase field both go to check(),
 * which asks for a file if none is set, locks the controls through setWorking() and hands the
 * reading to UiTask. The task's callback unlocks the controls, writes the verdict into the outcome
 * label and emits finished(). A caller that isn't an administrator gets a disabled page, and
 * check() repeats that test itself.
 */
#include "screens/backup/backup_check_screen.h"

#include "runtime/ui_task.h"
#include "screens/shell_widgets.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QApplication>
#include <QFileInfo>

namespace {
const QString kAdministratorRequired = QStringLiteral("administrator_required");
const QString kUntrusted = QStringLiteral("This backup cannot be trusted");
}  // namespace

BackupCheckScreen::BackupCheckScreen(BackupScreensEnvironment env, QWidget* parent)
    : QWidget(parent), _env(std::move(env))
{
    setObjectName(QStringLiteral("backup-check-screen"));
    setProperty("route", QStringLiteral("/backup-check"));
    // An environment without an isAdministrator callback counts as not being an administrator, so
    // the page stays locked.
    const bool admin = _env.isAdministrator && _env.isAdministrator();
    QList<QWidget*> rows;
    rows.append(ShellWidgets::text(QStringLiteral("Opens a backup file with its passphrase and reads all of it. "
                                                  "Nothing on this device or in the file is changed."),
                                   ShellWidgets::Role::muted));
    _choose = new ClinicalButton(QStringLiteral("Choose a backup file"), ClinicalButtonVariant::secondary,
                                 [this] { choose(); });
    _choose->setObjectName(QStringLiteral("backup-check-choose"));
    _fileLabel = ShellWidgets::text(QStringLiteral("No file chosen"), ShellWidgets::Role::small);
    rows.append(ShellWidgets::row({_choose}));
    rows.append(_fileLabel);
    _passphrase = new ClinicalTextField(QStringLiteral("Backup passphrase"));
    _passphrase->setObjectName(QStringLiteral("backup-check-passphrase"));
    _passphrase->setObscureText(true);
    _passphrase->setOnSubmitted([this](const QString&) { check(); });
    rows.append(_passphrase);
    _check = new ClinicalButton(QStringLiteral("Check a backup file"), ClinicalButtonVariant::primary,
                                [this] { check(); });
    _check->setObjectName(QStringLiteral("backup-check-start"));
    rows.append(ShellWidgets::row({_check}));
    _outcome = ShellWidgets::text(QString(), ShellWidgets::Role::body);
    _outcome->setObjectName(QStringLiteral("backup-check-outcome"));
    rows.append(_outcome);
    if (!admin) {
        _choose->setEnabled(false);
        _passphrase->setEnabled(false);
        _check->setEnabled(false);
        _outcome->setText(kAdministratorRequired);
    }
    ShellWidgets::settingsPage(this, ShellWidgets::column(rows, 16), QStringLiteral("Check a backup file"));
    setFocusProxy(_choose);
}

QString BackupCheckScreen::outcomeText() const { return _outcome->text(); }

// An empty path clears the choice. Otherwise the label shows just the file name, while _file keeps
// the whole path for the check.
void BackupCheckScreen::setChosenFile(const QString& path)
{
    _file = path;
    _fileLabel->setText(path.isEmpty() ? QStringLiteral("No file chosen") : QFileInfo(path).fileName());
}

void BackupCheckScreen::choose()
{
    if (!_env.pickBackupFile)
        return;
    // A cancelled picker leaves the earlier choice as it was.
    if (const std::optional<QString> path = _env.pickBackupFile(this))
        setChosenFile(*path);
    _passphrase->setFocus();
}

// Called only by check(), past its administrator test, which is why unlocking needs no such test
// here.
void BackupCheckScreen::setWorking(bool working)
{
    _check->setBusyLabel(working ? std::optional<QString>(QStringLiteral("Working")) : std::nullopt);
    _check->setBusy(working);
    // Taken after the busy label is set, so that the width hint is that of the button's present
    // state.
    _check->setMinimumWidth(_check->sizeHint().width());
    _check->setEnabled(!working);
    _choose->setEnabled(!working);
    _passphrase->setEnabled(!working);
    // The disabled controls let go of the keyboard: it comes back to the page once the work is
    // over, so that Escape leaves it and Tab goes on from here.
    if (!working && !isAncestorOf(QApplication::focusWidget()))
        _choose->setFocus(Qt::OtherFocusReason);
}

void BackupCheckScreen::check()
{
    // Asked again at each check, since the answer from when the page was built may have changed.
    if (!_env.isAdministrator || !_env.isAdministrator()) {
        _outcome->setText(kAdministratorRequired);
        return;
    }
    // Without a file the picker opens first; if there is still none afterwards, the check ends
    // quietly, with no outcome text and no finished().
    if (_file.isEmpty()) {
        choose();
        if (_file.isEmpty())
            return;
    }
    setWorking(true);
    _outcome->setText(QString());
    // The work gets its own copies of the environment, path and passphrase, so it reads no member
    // or widget of the page while it runs.
    auto env = _env;
    UiTask::run(
        this, [env, file = _file, passphrase = _passphrase->text()] { return env.check(file, passphrase); },
        [this](UiTask::Outcome<ClinicBackupReport> outcome) {
            setWorking(false);
            if (outcome.ok() && outcome.value->ok) {
                const ClinicBackupReport& r = *outcome.value;
                _outcome->setText(QStringLiteral("This backup works: %1 database records in %2 tables and %3 media files.")
                                      .arg(r.totalRows())
                                      .arg(r.tableCount())
                                      .arg(r.mediaFileCount));
            } else {
                QString text = kUntrusted;
                // A report's message follows the verdict: "wrong header" would read "This backup
                // cannot be trusted. wrong header". A failed outcome has no report to read, so the
                // verdict stands alone.
                if (outcome.ok() && outcome.value->message)
                    text += QStringLiteral(". ") + *outcome.value->message;
                _outcome->setText(text);
            }
            Q_EMIT finished();
        });
}
