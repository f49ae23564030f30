/*
 * Carries each backup action through a chain of callbacks: guard checks, file choice, passphrase
 * prompt, then work through UiTask whose completion reports back. The steps share no object; each
 * lambda holds its own copies of the host and environment. The page and the busy flag are looked
 * at again after prompts, because the page can go or another action can start meanwhile. Failures
 * become sentences for the user, built by functions that only turn a report or code into text.
 * Export and restore need a grant before any data moves; the check needs none.
 */
#include "screens/backup/clinic_backup_actions.h"

#include "runtime/state_error.h"
#include "runtime/ui_task.h"
#include "screens/backup/passphrase_prompt.h"
#include "services/clinical_file_save.h"
#include "services/security/clinical_canonical_database_export_authorization.h"
#include "services/security/privileged_action_denied.h"
#include "services/security/privileged_action_guard.h"
#include "services/sensitive_memory_cache_registry.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"

#include <QCoreApplication>
#include <QHash>
#include <QRegularExpression>
#include <atomic>
#include <memory>

namespace {
// Used when the save failed without a message of its own, or was reported as saved although no
// export report exists. The "try again" variant below is for exceptions.
const QString kNotWritten = QStringLiteral("The backup could not be written.");
const QString kNotWrittenTryAgain = QStringLiteral("The backup could not be written. Please try again.");
const QString kNotSelected = QStringLiteral("The backup file could not be selected. Please try again.");
const QString kUnreadable = QStringLiteral("The selected backup could not be read.");
const QString kCheckUnfinished = QStringLiteral("The backup check could not finish. Please try again.");
// This sentence may promise that nothing started, because it is shown only when the capture and
// authorization task fails, which ends before the restore itself is called.
const QString kAuthorizationUnfinished =
    QStringLiteral("Restore authorization could not finish. The restore did not start.");
// Shown when the restore call itself threw. By then data may or may not have been replaced, so the
// text claims neither and asks for a look at the state first.
const QString kUnconfirmed =
    QStringLiteral("Restore could not be confirmed. Close and reopen Halvyra to check its state before trying again.");

void show(const ClinicBackupActions::Host& host, const ClinicBackupActions::Message& message)
{
    // A message for a page that has gone, or for a host without this callback, is dropped
    // silently, so completions can call this without checking first.
    if (host.page && host.showStatus)
        host.showStatus(message.text, message.tone);
}

void setBusy(const ClinicBackupActions::Host& host, bool busy)
{
    if (host.page && host.setBusy)
        host.setBusy(busy);
}

// A host without the callback counts as not busy, so the guards in the actions then rest on the
// page alone.
bool busy(const ClinicBackupActions::Host& host) { return host.isBusy && host.isBusy(); }

// A dialog with one primary "Close" button.
void showOutcome(const ClinicBackupActions::Host& host, const ClinicBackupActions::Outcome& outcome)
{
    // Runs from task completions, when the page may already be closed; there is then nothing to
    // put a dialog over and the result is not shown.
    if (!host.page)
        return;
    auto* close = new ClinicalButton(QStringLiteral("Close"), ClinicalButtonVariant::primary);
    close->setObjectName(QStringLiteral("backup-result-close"));
    ClinicalDialog* dialog = showClinicalDialog(host.page, outcome.title, outcome.kind, {close}, outcome.message);
    if (!dialog) {
        // No dialog came up to take the button over, so it is still owned here and has to be
        // deleted.
        delete close;
        return;
    }
    // The press handler can outlive the dialog, so it holds a guarded pointer and does nothing
    // once the dialog is gone. Popping by route closes this dialog in particular.
    QPointer<ClinicalDialog> shown(dialog);
    close->setOnPressed([shown] {
        if (shown)
            ClinicalNavigator::of(shown)->popRouteOf(shown, std::nullopt);
    });
}

// The file to check or restore and whether it is a full archive; none (after saying why when
// something failed) when the action ends here.
std::optional<std::pair<QString, bool>> pickBackup(const ClinicBackupActions::Host& host,
                                                   const BackupScreensEnvironment& env, const QString& title)
{
    std::optional<QString> path;
    try {
        // With no picker in the environment the path stays unset, which ends the action below
        // exactly like a cancelled choice: no message.
        if (env.pickBackupFile)
            path = env.pickBackupFile(host.page, title);
    } catch (...) {
        show(host, {kNotSelected, ClinicalStatusTone::danger});
        return std::nullopt;
    }
    // An unset or empty path means nothing was chosen, which is no error and is not reported. The
    // page is tested again because it may have closed while the picker was open.
    if (!path || path->isEmpty() || !host.page)
        return std::nullopt;
    try {
        // Thrown only to reach the catch below, so a missing probe and a file that cannot be
        // probed give the same message. The kind of file must be known here, since the later
        // prompts and results are worded by it.
        if (!env.isFullArchive)
            throw StateError(QStringLiteral("backup_file_unreadable"));
        return std::make_pair(*path, env.isFullArchive(*path));
    } catch (...) {
        show(host, {kUnreadable, ClinicalStatusTone::danger});
        return std::nullopt;
    }
}

// The count a backup is behind by, in words: the report names the table ("patients: 41 here, 40
// in the backup"), which staff read as the kind of record it holds.
QString behindSentence(const QString& mismatch)
{
    // The anchors make the whole text match, so any other wording falls to the general sentence
    // instead of being half read. Captures 1 to 3 are the table name, the count here and the count
    // in the backup.
    static const QRegularExpression shape(QStringLiteral("^([a-z0-9_]+): ([0-9]+) here, ([0-9]+) in the backup$"));
    const QRegularExpressionMatch m = shape.match(mismatch);
    if (!m.hasMatch())
        return QStringLiteral("Some records on this device are not in the backup.");
    // Table names without an entry are never shown raw. For example, "local_documents: 7 here, 5
    // in the backup" gives "This device holds 7 documents where the backup holds 5.", while a
    // table called "visits" would read "7 records of one kind".
    static const QHash<QString, QString> kinds{{QStringLiteral("patients"), QStringLiteral("patients")},
                                               {QStringLiteral("bills"), QStringLiteral("bills")},
                                               {QStringLiteral("appointments"), QStringLiteral("appointments")},
                                               {QStringLiteral("local_documents"), QStringLiteral("documents")}};
    const QString kind = kinds.value(m.captured(1), QStringLiteral("records of one kind"));
    return QStringLiteral("This device holds ") + m.captured(2) + u' ' + kind + QStringLiteral(" where the backup holds ")
           + m.captured(3) + u'.';
}

// Tells a refused grant from any other failure, for completions that get their exception as a
// pointer. The pointer must hold an exception, as rethrowing a null one is undefined; the callers
// here ask only after an outcome that is not ok.
std::optional<QString> deniedCode(const std::exception_ptr& failure)
{
    // An exception pointer cannot be inspected directly, so it is thrown again and sorted by the
    // handlers. Whatever is not a denial gives none, and the caller then uses its general message.
    try {
        std::rethrow_exception(failure);
    } catch (const PrivilegedActionDenied& denied) {
        return denied.denialCode();
    } catch (...) {
        return std::nullopt;
    }
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Sentences

ClinicBackupActions::Message ClinicBackupActions::exportResult(const ClinicBackupReport& report)
{
    // Both counts come from the report itself, so this branch needs a report of a finished export.
    if (report.ok)
        return {QStringLiteral("Backed up ") + QString::number(report.totalRows()) + QStringLiteral(" database records and ")
                    + QString::number(report.mediaFileCount) + QStringLiteral(" media files in an encrypted backup."),
                ClinicalStatusTone::success};
    // The report's own message wins over the mismatch. The mismatch sentence loses its last
    // character because the text that follows starts with a full stop: "patients: 41 here, 40 in
    // the backup" becomes "Backup failed: This device holds 41 patients where the backup holds 40.
    // Nothing was written."
    return {QStringLiteral("Backup failed: ")
                + report.message.value_or(report.mismatch ? behindSentence(*report.mismatch).chopped(1) : QString())
                + QStringLiteral(". Nothing was written."),
            ClinicalStatusTone::danger};
}

// Words a finished check, good or bad; a check that threw never gets here. The kind of file
// decides how much a success may claim: matched media for a full archive, but only opened tables
// and row counts for a database file.
ClinicBackupActions::Outcome ClinicBackupActions::verifyOutcome(const ClinicBackupReport& report, bool fullArchive)
{
    if (report.ok && fullArchive)
        return {ClinicalDialogKind::information, QStringLiteral("This backup works"),
                QStringLiteral("The encrypted backup opened and its referenced media matched. It contains ")
                    + QString::number(report.totalRows()) + QStringLiteral(" database records and ")
                    + QString::number(report.mediaFileCount)
                    + QStringLiteral(" media files. This check did not replace anything on this device.")};
    if (report.ok)
        return {ClinicalDialogKind::information, QStringLiteral("This backup works"),
                QStringLiteral("It opened successfully and contains ") + QString::number(report.totalRows())
                    + QStringLiteral(" database records across ") + QString::number(report.tableCount())
                    + QStringLiteral(" tables. The checked table row counts were not behind the current database (where "
                                     "one was available); this check does not prove record or file contents are intact. "
                                     "Photos, scans and document files are not inside it.")};
    // The reason comes first and the count by which the backup is behind follows as its own
    // paragraph. Unlike the export message, both are shown when the report has both.
    QString message = report.message.value_or(QStringLiteral("The backup did not match."));
    if (report.mismatch)
        message += QStringLiteral("\n\n") + behindSentence(*report.mismatch);
    return {ClinicalDialogKind::destructive, QStringLiteral("This backup cannot be trusted"), message};
}

// The report's path has two meanings here: after a successful database restore it is where the
// former clinic was kept, after a failed restore it is a recovery file. The two texts therefore
// give opposite advice about deleting it.
ClinicBackupActions::Outcome ClinicBackupActions::restoreOutcome(const ClinicBackupReport& report, bool fullArchive)
{
    const QString restored = QStringLiteral("This clinic has been restored");
    if (report.ok && fullArchive)
        return {ClinicalDialogKind::information, restored,
                QString::number(report.totalRows()) + QStringLiteral(" database records and ")
                    + QString::number(report.mediaFileCount)
                    + QStringLiteral(" media files were restored. Current patient erasures remain in effect. Close and "
                                     "reopen Halvyra to refresh all screens. Previous data has been retained for recovery.")};
    if (report.ok)
        return {ClinicalDialogKind::information, restored,
                QString::number(report.totalRows()) + QStringLiteral(" database records across ")
                    + QString::number(report.tableCount())
                    + QStringLiteral(" tables are back on this device. Photos, scans and document files are not inside "
                                     "it. Close and reopen Halvyra so every screen reads the restored records.\n\nThe "
                                     "clinic that was here before is kept at ")
                    + report.path.value_or(QString()) + QStringLiteral(". Delete it once you are satisfied.")};
    // Without a path only the reason is shown. With one, the recovery file and the warning to keep
    // it are added, so the user does not remove the file before getting help.
    QString message = report.message.value_or(QStringLiteral("That backup could not be restored."));
    if (report.path)
        message += QStringLiteral("\n\nRecovery file: ") + *report.path
                   + QStringLiteral(". Do not delete this file. Contact support before trying another restore.");
    return {ClinicalDialogKind::destructive, QStringLiteral("Restore needs attention"), message};
}

ClinicBackupActions::Message ClinicBackupActions::restoreRefusal(const QString& code, bool fullArchive)
{
    // A value means the code is a presence denial, which is shown in the calmer info tone; any
    // other denial is a warning.
    const std::optional<QString> presence = describePresenceDenial(code);
    const ClinicalStatusTone tone = presence ? ClinicalStatusTone::info : ClinicalStatusTone::warning;
    // For a full archive the code changes only the tone, not the words. The sentence about missing
    // photos and scans is left out, as it applies to database files alone.
    if (fullArchive)
        return {QStringLiteral("This restore could not be authorized. Nothing was changed. Try selecting the backup again."),
                tone};
    // The description is placed between "because" and a full stop, so it has to be a clause
    // without closing punctuation.
    if (presence)
        return {QStringLiteral("The restore did not run because ") + *presence
                    + QStringLiteral(". Nothing was changed. Photos, scans and document files are not inside it."),
                tone};
    return {QStringLiteral("This restore could not be authorized. Nothing was changed. Try selecting the backup again. "
                           "Photos, scans and document files are not inside it."),
            tone};
}

QString ClinicBackupActions::passphraseMessage(bool fullArchive)
{
    return fullArchive ? QStringLiteral("Enter the passphrase for this encrypted database and media backup.")
                       : QStringLiteral("Enter the passphrase this backup was created with. This file contains database "
                                        "records only; photos, scans and document files are not inside it.");
}

// The chosen path stands in its own paragraph under the warning, so the user can see which file is
// about to replace the data before confirming.
QString ClinicBackupActions::restoreConfirmation(bool fullArchive, const QString& path)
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

// ---------------------------------------------------------------------------------------------
// Back up

void ClinicBackupActions::exportClinicToFile(const Host& host, const BackupScreensEnvironment& env)
{
    // Ends silently when another backup action is running. This looks at the flag only at the
    // press; the prompt's callback looks again, because the flag is not raised while the
    // passphrase is being typed.
    if (!host.page || busy(host))
        return;
    // A sign-out or a loss of the device's standing clears the sensitive caches: the save stops
    // writing from then on, as it does once the page is gone.
    const std::uint64_t generation = SensitiveMemoryCacheRegistry::generation();
    // The save's condition needs to know whether the page still exists, but may be evaluated away
    // from the UI thread, where the page pointer must not be read. This atomic flag stands in for
    // it, and shared ownership keeps it alive for whichever of the task and the connection ends
    // last.
    auto pageShown = std::make_shared<std::atomic<bool>>(true);
    QObject::connect(host.page, &QObject::destroyed, [pageShown] { *pageShown = false; });
    // The callback runs after this function may have returned, so host and environment are
    // captured by copy; references to the parameters could be dangling by then.
    PassphrasePrompt::ask(
        host.page, QStringLiteral("Continue"),
        QStringLiteral("This file holds database records and referenced patient media available on this device. It is "
                       "encrypted with a passphrase only you know - if you lose it, the backup cannot be opened by "
                       "anyone, including us."),
        QStringLiteral("Choose a passphrase"), [host, env, generation, pageShown](std::optional<QString> passphrase) {
            // No passphrase means the prompt was left without an answer. An action started from
            // the page in the meantime wins, and this one stops without a message.
            if (!passphrase || !host.page || busy(host))
                return;
            // What the task hands to its completion. At most one member is set: a refusal when the
            // grant was denied, a message when the save was tried. With neither set, as after a
            // cancelled save dialog, the action ends quietly.
            struct Result {
                std::optional<QString> refusal;  // the guard's code
                std::optional<Message> message;  // none: nothing to say
            };
            // The busy flag goes up once the grant is there and before the save dialog, on the UI
            // thread (the anchor lasts as long as that thread; the page is looked at only there).
            QObject* anchor = UiTask::anchorOfThisThread();
            // The function is shared, so passing it between threads copies a reference count and
            // not the host with its page pointer.
            auto markBusy = std::make_shared<std::function<void()>>([host] { setBusy(host, true); });
            UiTask::run(
                host.page,
                [env, generation, pageShown, anchor, markBusy, passphrase = *passphrase]() -> Result {
                    std::shared_ptr<ClinicalCanonicalDatabaseExportAuthorization> authorization;
                    try {
                        if (!env.requestAuthorization)
                            return {};
                        authorization = env.requestAuthorization();
                    } catch (const PrivilegedActionDenied& denied) {
                        // The denial travels as a value, not as a failed task, so the completion
                        // can tell it from an unexpected error and choose a sentence by its code.
                        return {denied.denialCode(), std::nullopt};
                    } catch (...) {
                        return {};
                    }
                    if (!authorization)
                        return {};
                    // Reached only with a grant in hand, so a refused or missing grant never
                    // raises the busy flag or opens the save dialog.
                    try {
                        UiTask::onContextThread(anchor, [markBusy] { (*markBusy)(); });
                    } catch (...) {
                        return {};  // the program is closing: nothing is written
                    }
                    // Lives outside the save so that the export's report is still there after the
                    // save has returned or thrown. It stays empty when the writer was never
                    // called, as when the user cancels.
                    std::optional<ClinicBackupReport> kept;
                    try {
                        const ClinicalFileSaveResult saved = ClinicalFileSave::viaPath(
                            QStringLiteral("Save clinic backup"), QStringLiteral("halvyra-backup.hvbackup"),
                            [&](const QString& path) {
                                // The report is stored before the throw. The throw tells the save
                                // that this path holds no good backup, and the stored report lets
                                // the handler below say why if the exception comes through.
                                kept = env.exportFull(path, *authorization, passphrase);
                                if (!kept->ok)
                                    throw StateError(QStringLiteral("clinic_backup_export_failed"));
                            },
                            {QStringLiteral("hvbackup")},
                            [generation, pageShown] {
                                return *pageShown && SensitiveMemoryCacheRegistry::generation() == generation;
                            });
                        switch (saved.status()) {
                        case ClinicalFileSaveStatus::cancelled:
                            return {};
                        case ClinicalFileSaveStatus::saved:
                            // A success message is built only from a real report; a save that
                            // claims success without one is reported as not written.
                            if (kept)
                                return {std::nullopt, exportResult(*kept)};
                            return {std::nullopt, Message{kNotWritten, ClinicalStatusTone::danger}};
                        case ClinicalFileSaveStatus::failed:
                            break;
                        }
                        // Here the save ended as failed without throwing, so its own message is
                        // preferred and the general sentence fills in when it has none.
                        return {std::nullopt, Message{saved.message().value_or(kNotWritten), ClinicalStatusTone::danger}};
                    } catch (...) {
                        // When the export itself failed, its report explains more than the
                        // exception does. A report that was ok means something after the export
                        // threw, so the general message is used instead of a success text.
                        if (kept && !kept->ok)
                            return {std::nullopt, exportResult(*kept)};
                        return {std::nullopt, Message{kNotWrittenTryAgain, ClinicalStatusTone::danger}};
                    }
                },
                [host](UiTask::Outcome<Result> outcome) {
                    // Lowered before the outcome is looked at, so the early return for a failed
                    // task cannot leave the page waiting.
                    setBusy(host, false);
                    if (!outcome.ok()) {
                        show(host, {kNotWrittenTryAgain, ClinicalStatusTone::danger});
                        return;
                    }
                    // The doctor-only refusal has a sentence of its own; other codes are shown as
                    // they are in brackets. This test must stay ahead of the general refusal
                    // branch, which would otherwise take it too.
                    if (outcome.value->refusal && *outcome.value->refusal == QLatin1String(PrivilegedActionGuard::kDoctorRequired))
                        show(host, {QStringLiteral("Only a doctor can save the clinic's records to a backup file. Nothing "
                                                   "was written."),
                                    ClinicalStatusTone::warning});
                    else if (outcome.value->refusal)
                        show(host, {QStringLiteral("This backup was not authorized (") + *outcome.value->refusal
                                        + QStringLiteral("). Nothing was written."),
                                    ClinicalStatusTone::danger});
                    else if (outcome.value->message)
                        show(host, *outcome.value->message);
                });
        },
        true);
}

// ---------------------------------------------------------------------------------------------
// Check

void ClinicBackupActions::verifyClinicBackup(const Host& host, const BackupScreensEnvironment& env)
{
    // The check takes no grant, so its path is short: choose the file, ask for the passphrase,
    // then run the check once under the busy flag.
    if (!host.page || busy(host))
        return;
    const std::optional<std::pair<QString, bool>> picked =
        pickBackup(host, env, QStringLiteral("Choose a backup file to check"));
    if (!picked)
        return;
    // The kind found at picking time goes along to the prompt, the check and the result dialog, so
    // all three speak of the same kind of file.
    const auto [path, fullArchive] = *picked;
    PassphrasePrompt::ask(
        host.page, QStringLiteral("Check backup"), passphraseMessage(fullArchive), QStringLiteral("Backup passphrase"),
        [host, env, path, fullArchive](std::optional<QString> passphrase) {
            if (!passphrase || !host.page || busy(host))
                return;
            // Raised here on the UI thread, before the task starts, so no second action can slip
            // in between the passphrase and the check.
            setBusy(host, true);
            UiTask::run(
                host.page,
                [env, path, fullArchive, passphrase = *passphrase] {
                    // A missing check is turned into a failed task, so the completion lowers the
                    // flag and says that the check could not finish.
                    if (!env.check)
                        throw StateError(QStringLiteral("backup_check_unavailable"));
                    return env.check(path, fullArchive, passphrase);
                },
                [host, fullArchive](UiTask::Outcome<ClinicBackupReport> outcome) {
                    setBusy(host, false);
                    if (!outcome.ok()) {
                        show(host, {kCheckUnfinished, ClinicalStatusTone::danger});
                        return;
                    }
                    // A backup that does not match is still a finished check: it arrives as a
                    // report that is not ok and gets the dialog. Only an exception takes the
                    // snackbar branch above.
                    showOutcome(host, verifyOutcome(*outcome.value, fullArchive));
                });
        });
}

// ---------------------------------------------------------------------------------------------
// Restore

void ClinicBackupActions::restoreClinicFromFile(const Host& host, const BackupScreensEnvironment& env)
{
    // Asks in the order file, confirmation, passphrase, and then runs two tasks: the first gets
    // the restore authorized, the second replaces the data. Nothing is replaced before the second
    // one.
    if (!host.page || busy(host))
        return;
    const std::optional<std::pair<QString, bool>> picked =
        pickBackup(host, env, QStringLiteral("Choose a backup file to restore"));
    if (!picked)
        return;
    const auto [path, fullArchive] = *picked;
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::quiet);
    cancel->setObjectName(QStringLiteral("backup-restore-cancel"));
    auto* replace = new ClinicalButton(QStringLiteral("Replace from backup"), ClinicalButtonVariant::destructive);
    replace->setObjectName(QStringLiteral("backup-restore-confirm"));
    // The dialog's result carries the decision: the confirm button pops it with a value and cancel
    // pops it with none. The callback therefore tests only whether a value is present.
    ClinicalDialog* confirmation = showClinicalDialog(
        host.page, QStringLiteral("Replace this clinic?"), ClinicalDialogKind::destructive, {cancel, replace},
        restoreConfirmation(fullArchive, path), nullptr, [host, env, path, fullArchive](std::optional<QVariant> result) {
            if (!result || !host.page)
                return;
            PassphrasePrompt::ask(
                host.page, QStringLiteral("Restore clinic"), passphraseMessage(fullArchive),
                QStringLiteral("Backup passphrase"), [host, env, path, fullArchive](std::optional<QString> passphrase) {
                    if (!passphrase || !host.page || busy(host))
                        return;
                    using Request = std::shared_ptr<BackupScreensEnvironment::AuthorizedRestore>;
                    // The first task binds the request to the chosen file and has it authorized.
                    // The busy flag is not yet up here, which is why the completion asks for it
                    // once more before going on.
                    UiTask::run(
                        host.page,
                        [env, path]() -> Request {
                            Request request;
                            try {
                                // A missing capture function gives a null request, which ends the
                                // action quietly, like a capture that fails for another reason
                                // than a denial.
                                request = env.captureRestore ? env.captureRestore(path) : nullptr;
                            } catch (const PrivilegedActionDenied&) {
                                // Denials have to leave the task as exceptions, because the
                                // completion reads their code to explain the refusal. The general
                                // handler below would swallow them.
                                throw;
                            } catch (...) {
                                // Nothing has changed yet: the action ends without a message.
                                return nullptr;
                            }
                            // Runs outside the try block, so whatever authorization throws reaches
                            // the completion. Without an authorizing function the request is
                            // dropped, so an unauthorized request never gets to the restore.
                            if (request && env.authorizeRestore)
                                env.authorizeRestore(*request);
                            else
                                request = nullptr;
                            return request;
                        },
                        [host, env, fullArchive, passphrase = *passphrase](UiTask::Outcome<Request> authorized) {
                            if (!host.page)
                                return;
                            if (!authorized.ok()) {
                                // A denial is explained by its code; any other failure gets the
                                // sentence that the restore did not start, which holds because the
                                // second task has not been launched.
                                if (const std::optional<QString> code = deniedCode(authorized.failure))
                                    show(host, restoreRefusal(*code, fullArchive));
                                else
                                    show(host, {kAuthorizationUnfinished, ClinicalStatusTone::danger});
                                return;
                            }
                            // The task can succeed and still give a null request, so it is tested
                            // before use. The same shared request that was authorized is then the
                            // one passed to the restore.
                            const Request request = *authorized.value;
                            if (!request || busy(host))
                                return;
                            setBusy(host, true);
                            UiTask::run(
                                host.page,
                                [env, request, passphrase, fullArchive] {
                                    // Thrown inside the task, so it reaches the completion like
                                    // any failure of the restore itself.
                                    if (!env.restore)
                                        throw StateError(QStringLiteral("restore_unavailable"));
                                    return env.restore(*request, passphrase, fullArchive);
                                },
                                [host, fullArchive](UiTask::Outcome<ClinicBackupReport> outcome) {
                                    setBusy(host, false);
                                    if (!outcome.ok()) {
                                        // The restore can still be refused at this stage, and a
                                        // denial is worded as one with nothing changed. Any other
                                        // exception leaves the result unknown.
                                        if (const std::optional<QString> code = deniedCode(outcome.failure))
                                            show(host, restoreRefusal(*code, fullArchive));
                                        else
                                            show(host, {kUnconfirmed, ClinicalStatusTone::danger});
                                        return;
                                    }
                                    showOutcome(host, restoreOutcome(*outcome.value, fullArchive));
                                });
                        });
                });
        });
    // The confirmation could not be shown, so neither button was handed over and the callback is
    // not relied on; both are deleted here.
    if (!confirmation) {
        delete cancel;
        delete replace;
        return;
    }
    QPointer<ClinicalDialog> shown(confirmation);
    cancel->setOnPressed([shown] {
        if (shown)
            ClinicalNavigator::of(shown)->popRouteOf(shown, std::nullopt);
    });
    replace->setOnPressed([shown] {
        // Any value would count as consent for the callback above; what matters is that cancel
        // passes none.
        if (shown)
            ClinicalNavigator::of(shown)->popRouteOf(shown, QVariant(true));
    });
}
