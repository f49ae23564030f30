/*
 * Shows the plain export page and carries out the export as a background task. A button press goes
 * through exportClinic to the static run, which checks for a doctor, obtains an authorization,
 * gathers what the archive needs from the database and writes it through a save dialog. Each
 * RunResult is logged inside run before it is returned, then shown by present. run works on a copy
 * of the environment and never on the widget, so the later steps reach the screen through a
 * QPointer and do nothing once it is gone.
 */
#include "screens/settings/clinic_export_screen.h"

#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "runtime/ui_task.h"
#include "screens/shell_widgets.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/clinical_file_save.h"
#include "services/clinical_resources/sqlite_clinical_media_filing_intent_store.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_service.h"
#include "services/plain_export/clinic_plain_export_command.h"
#include "services/plain_export/clinic_plain_export_denied.h"
#include "services/plain_export/plain_export_csv_tables.h"
#include "services/plain_export/plain_export_data_exception.h"
#include "services/security/privileged_action_denied.h"
#include "services/security/privileged_action_guard.h"
#include "services/sensitive_memory_cache_registry.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QCoreApplication>
#include <QVBoxLayout>

const QString ClinicExportScreen::kDialogTitle = QStringLiteral("Save a plain copy of the clinic");
const QString ClinicExportScreen::kSuggestedName = QStringLiteral("halvyra-clinic-export.zip");
const QString ClinicExportScreen::kAuditAction = QStringLiteral("export_clinic");

namespace {
const QString kExportOnlyADoctor = QStringLiteral("Only a doctor can export the whole clinic.");
const QString kExportSameDoctor = QStringLiteral("Only the same signed-in doctor can finish this export.");
const QString kExportWritten = QStringLiteral("Written. It is not encrypted \u2014 keep it like paper records.");
const QString kExportCorrupt = QStringLiteral("The export stopped because a clinical resource is corrupt. Nothing was written.");
const QString kExportUnreadable =
    QStringLiteral("The export stopped because a declared clinic record could not be read. Nothing was written.");
const QString kExportDidNotFinish = QStringLiteral("The export did not finish. Nothing usable was written.");

using ClinicExportRunResult = ClinicExportScreen::RunResult;
// Makes a result with no saved path. The tone defaults to danger, so failure branches give only an
// outcome and a text; an empty message means that present shows no snackbar.
ClinicExportRunResult exportResult(const QString& outcome, const QString& message = QString(),
              ClinicalStatusTone tone = ClinicalStatusTone::danger)
{
    return ClinicExportRunResult{outcome, message, tone, std::nullopt};
}
}  // namespace

ClinicExportScreen::Environment ClinicExportScreen::production()
{
    Environment env;
    env.command = std::make_shared<ClinicPlainExportCommand>();
    // The shared user store is looked up when an entry is written, not when the environment is
    // built.
    env.record = [](const QString& action, const QString& type, const QString& id) {
        ClinicUserStore::shared().record(action, type, id);
    };
    return env;
}

ClinicExportScreen::ClinicExportScreen(QWidget* parent) : ClinicExportScreen(production(), parent) {}

ClinicExportScreen::ClinicExportScreen(Environment environment, QWidget* parent)
    : QWidget(parent), _env(std::move(environment))
{
    setObjectName(QStringLiteral("clinic-export"));

    auto* warningCard = new ClinicalCard(ShellWidgets::text(
        QStringLiteral("Anyone who opens it can read every patient name, phone number and clinical note in it. Keep it "
                       "where you would keep paper records, and delete it when you are done.\n\nIt is not the backup "
                       "this app restores from \u2014 that is the encrypted file written from Backup and sync."),
        ShellWidgets::Role::body));
    warningCard->setTone(ClinicalCardTone::danger);
    warningCard->setTitle(QStringLiteral("This file is not encrypted"));
    warningCard->setObjectName(QStringLiteral("clinic-export-warning"));

    QList<QWidget*> lines;
    // One line per catalogue table, so the page follows the catalogue without edits here. A table
    // "visits" with 12 columns would read "visits.csv — 12 columns".
    for (const PlainExportCsvTables::Table& table : PlainExportCsvTables::catalogue())
        lines.append(ShellWidgets::text(table.name + QStringLiteral(".csv \u2014 ") + QString::number(table.columns.size())
                                            + QStringLiteral(" columns"),
                                        ShellWidgets::Role::body));
    auto* contents = new ClinicalCard(ShellWidgets::column(lines, 6));
    contents->setTone(ClinicalCardTone::neutral);
    contents->setObjectName(QStringLiteral("clinic-export-contents"));
    auto* section = new ClinicalSection(
        QStringLiteral("What is in it"),
        ShellWidgets::column({ShellWidgets::text(QStringLiteral("A README naming every file and every column travels "
                                                                "inside the archive, so it is still readable years from "
                                                                "now."),
                                                 ShellWidgets::Role::muted),
                              contents},
                             8));

    _writtenLabel = ShellWidgets::text(QString(), ShellWidgets::Role::body);
    _writtenCard = new ClinicalCard(_writtenLabel);
    _writtenCard->setTone(ClinicalCardTone::info);
    _writtenCard->setTitle(QStringLiteral("Written to"));
    _writtenCard->setObjectName(QStringLiteral("clinic-export-written"));
    // Hidden until a save succeeds. Nothing hides it again, so after a later cancelled or failed
    // run it still shows the last path written.
    _writtenCard->setVisible(false);

    _button = new ClinicalButton(QStringLiteral("Export my clinic"), ClinicalButtonVariant::primary,
                                 [self = QPointer<ClinicExportScreen>(this)] {
                                     if (self)
                                         self->exportClinic();
                                 });
    _button->setIcon(ClinicalIcon::driveFileMove);
    _button->setBusyLabel(QStringLiteral("Writing the archive"));
    _button->setObjectName(QStringLiteral("clinic-export-button"));

    auto* scaffold = new ClinicalScaffold(ShellWidgets::column({warningCard, section, _writtenCard, _button}, 16));
    auto* header = new ClinicalPageHeader(QStringLiteral("Take your clinic with you"));
    header->setEyebrow(QStringLiteral("Settings"));
    header->setSubtitle(QStringLiteral(
        "A plain copy you can open in any spreadsheet, keep, or hand to another system. This is your data."));
    scaffold->setHeader(header);
    scaffold->setMaxContentWidth(720);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scaffold);
}

// The order matters: the doctor check, the authorization, the onAuthorized call, the database
// prerequisites, and only then the save dialog. A run that fails on an earlier step never asks for
// a file name.
ClinicExportScreen::RunResult ClinicExportScreen::run(const Environment& env, const std::function<void()>& onAuthorized)
{
    // Logs a result and hands it back, so a branch can log and return in one expression. A
    // successful run records the action "export_clinic", the type "clinic_export;outcome=saved"
    // and the id "plain_export". An environment without a record function skips the entry.
    const auto log = [&env](const ClinicExportRunResult& r) {
        if (env.record)
            env.record(kAuditAction, QStringLiteral("clinic_export;outcome=") + r.outcome, QStringLiteral("plain_export"));
        return r;
    };
    // The command is dereferenced without a test, so an environment must always carry one.
    ClinicPlainExportCommand& command = *env.command;
    if (!command.hasActiveDoctor())
        return log(exportResult(QStringLiteral("capability_denied"), kExportOnlyADoctor, ClinicalStatusTone::warning));

    ClinicPlainExportAuthorization authorization;
    try {
        authorization = command.authorize();
    } catch (const ClinicPlainExportDenied&) {
        // Logged with the same outcome code as the check above; only the message tells the two
        // apart.
        return log(exportResult(QStringLiteral("capability_denied"), kExportSameDoctor, ClinicalStatusTone::warning));
    } catch (const PrivilegedActionDenied& denied) {
        const QString code = denied.denialCode();
        // A denial code that has a description is shown as a sentence in the info tone. Other
        // codes are shown as they are, in the danger tone.
        if (const std::optional<QString> why = describePresenceDenial(code))
            return log(exportResult(QStringLiteral("authorization_denied"),
                              QStringLiteral("The export did not run because ") + *why + QStringLiteral(". Nothing was written."),
                              ClinicalStatusTone::info));
        return log(exportResult(QStringLiteral("authorization_denied"),
                          QStringLiteral("This export was not authorized (") + code + QStringLiteral("). Nothing was written.")));
    }
    // Called on the thread that run is on, so the callback must not touch widgets directly.
    if (onAuthorized)
        onAuthorized();

    try {
        const ClinicPlainExportCommand::Services services = ClinicPlainExportCommand::installed();
        LocalDbService* db = services.db;
        // This and the following checks throw before the dialog opens, so no file has been started
        // when one fails. Their texts are not shown to the user, because no handler below reads
        // them.
        if (!db || !db->database())
            throw StateError(QStringLiteral("The clinic database is not open."));
        if (db->commitPath().tenantBindingTransitionActive())
            throw StateError(QStringLiteral("tenant_binding_unavailable"));
        const QStringList namespaces = db->commitPath().loadAuthenticatedSyncTenantBinding().acceptedTenantNamespaces;
        // An empty list is treated as a missing binding, so the archive writer is never called
        // without a namespace.
        if (namespaces.isEmpty())
            throw StateError(QStringLiteral("tenant_binding_unavailable"));
        if (!services.openFilingIntents)
            throw StateError(QStringLiteral("Clinical media filing prerequisites are unavailable."));
        // Owned here because the writer below uses the store by reference; it has to stay alive
        // until the save call has returned.
        const std::unique_ptr<SqliteClinicalMediaFilingIntentStore> filings = services.openFilingIntents(*db);
        // Remembered before the dialog opens. The last argument of the save compares it with the
        // current value, so if it goes from 7 to 8 while the user is choosing a file, that check
        // returns false.
        const std::uint64_t generation = SensitiveMemoryCacheRegistry::generation();
        const ClinicalFileSaveResult saved = ClinicalFileSave::viaPath(
            kDialogTitle, kSuggestedName,
            [&](const QString& path) {
                ClinicPlainArchiveReport report =
                    command.writeClinicArchiveToPath(*db, namespaces, authorization, *filings, path);
                // Nothing here uses the report, so its manifest is wiped as soon as the archive is
                // written. If the write throws, there is no report to wipe.
                report.wipeManifest();
            },
            {QStringLiteral("zip")}, [generation] { return SensitiveMemoryCacheRegistry::generation() == generation; });
        switch (saved.status()) {
        case ClinicalFileSaveStatus::cancelled:
            // A cancelled save is logged but carries no message, so the user sees nothing further.
            return log(exportResult(QStringLiteral("save_cancelled_before_generation")));
        case ClinicalFileSaveStatus::saved: {
            ClinicExportRunResult r = exportResult(QStringLiteral("saved"), kExportWritten, ClinicalStatusTone::success);
            // This is the only branch that sets a path, and the path is what makes present reveal
            // the "Written to" card.
            r.savedPath = saved.path();
            return log(r);
        }
        default:
            // Any other status counts as a failed save. The save's own message is preferred, with
            // the general text used when it has none.
            return log(exportResult(QStringLiteral("failed_save"), saved.message().value_or(kExportDidNotFinish)));
        }
    } catch (const ClinicPlainExportDenied&) {
        // The command can still deny the export after the grant, while the archive is being
        // written. The specific handlers must stay above the std::exception one, since the first
        // match wins.
        return log(exportResult(QStringLiteral("capability_denied"), kExportSameDoctor, ClinicalStatusTone::warning));
    } catch (const FormatError&) {
        return log(exportResult(QStringLiteral("failed_generation"), kExportCorrupt));
    } catch (const PlainExportDataException&) {
        // Shares its outcome code with the corrupt and general failures, so the log entry is the
        // same for all three and only the message differs.
        return log(exportResult(QStringLiteral("failed_generation"), kExportUnreadable));
    } catch (const std::exception&) {
        return log(exportResult(QStringLiteral("failed_generation"), kExportDidNotFinish));
    }
}

void ClinicExportScreen::exportClinic()
{
    if (_running)
        return;
    // Set before the task starts. The button is not busy until the authorization is given, so this
    // flag is what stops a second press during the confirmation.
    _running = true;
    QPointer<ClinicExportScreen> self(this);
    // The copy shares ownership of the command, which keeps it alive for the task even if the
    // screen is destroyed.
    const Environment env = _env;
    UiTask::run(
        this,
        [env, self] {
            return run(env, [self] {
                // Posted to the application object, so the pointer is tested and the button
                // changed on the UI thread. Queueing also means that run does not wait for the
                // repaint.
                QMetaObject::invokeMethod(
                    qApp, [self] {
                        if (self)
                            self->setBusy(true);
                    },
                    Qt::QueuedConnection);
            });
        },
        [self](UiTask::Outcome<RunResult> outcome) {
            // With the screen gone the result is dropped here, but run has already logged it.
            if (!self)
                return;
            // Cleared before setBusy, which reads it.
            self->_running = false;
            self->setBusy(false);
            if (outcome.ok())
                self->present(*outcome.value);
            else
                self->present(exportResult(QStringLiteral("failed_generation"), kExportDidNotFinish));
        });
}

void ClinicExportScreen::setBusy(bool busy)
{
    // Busy needs a run in progress. If the queued setBusy(true) arrives after the run has ended,
    // _running is already false and the button stays enabled.
    _busy = busy && _running;
    _button->setBusy(_busy);
    _button->setEnabled(!_busy);
}

void ClinicExportScreen::present(const RunResult& r)
{
    // Handled before the message test, so a path is shown whether or not there is a message.
    if (r.savedPath) {
        _writtenPath = r.savedPath;
        _writtenLabel->setText(*r.savedPath);
        _writtenCard->setVisible(true);
    }
    // Leaves the previous message in place, so lastMessage still returns the last text that was
    // really shown.
    if (r.message.isEmpty())
        return;
    _lastMessage = r.message;
    ClinicalSnackbar::show(this, r.message, r.tone);
}
