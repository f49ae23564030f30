/*
 * Runs the final commit of a staged CSV import on a worker and shows one of three views for it:
 * progress, failure with retry, or the result. The views hold no state of their own: methods
 * change the flags, _result, _failure or _notice and then call rebuild(), which replaces the inner
 * dialog with one drawn from those fields. Commit, discard and export go through UiTask::run with
 * the coordinator and session id copied into the job, and their outcome handlers update the fields
 * and redraw or close. The staging session outlives a successful commit, because the rejected-row
 * export still reads it; finish() discards it on the way out.
 */
#include "screens/csv_import/csv_import_progress_dialog.h"

#include "widgets/clinical/clinical_tile_grid.h"

#include "runtime/halvyra_error.h"
#include "screens/shell_widgets.h"
#include "services/clinical_file_save.h"
#include "services/csv_import/csv_import_cancelled.h"
#include "services/csv_import/csv_import_coordinator.h"
#include "services/csv_import/csv_import_coordinator_exception.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_card_tone.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_dialog_kind.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_text_label.h"
#include "runtime/ui_task.h"

#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// Shown for a failure with no exception stored and for any exception type that failureMessage()
// does not recognise, so the failure view has text in either case.
const QString kGenericFailure = QStringLiteral(
    "The import could not be finalized. No partial patient changes were saved, and the encrypted staging session is "
    "ready to retry.");
const QString kStopped = QStringLiteral(
    "The import was stopped. No patient changes were saved, and the encrypted staging session is ready to retry.");

// The card comes back without a parent. The caller has to place it in a layout or dialog, or
// delete it when that dialog does not open, as discard() does.
ClinicalCard* infoCard(const QString& title, const QString& text, ClinicalCardTone tone = ClinicalCardTone::info)
{
    auto* body = ShellWidgets::text(text, ShellWidgets::Role::body);
    body->setWrap(true);
    auto* card = new ClinicalCard(body);
    card->setTone(tone);
    card->setTitle(title);
    return card;
}

QString stageText(const CsvCommitProgress& p)
{
    // No default case, so a compiler with switch warnings on can point out a newly added stage.
    // Verifying 40 of 200 rows gives "Checking the reviewed plan: 40 of 200 rows".
    switch (p.stage) {
    case CsvCommitProgress::Stage::confirming:
        return QStringLiteral("Waiting for confirmation on this device");
    case CsvCommitProgress::Stage::verifying:
        return QStringLiteral("Checking the reviewed plan: %1 of %2 rows").arg(p.rowsDone).arg(p.totalRows);
    case CsvCommitProgress::Stage::counting:
        return QStringLiteral("Preparing chart numbers: %1 of %2 rows").arg(p.rowsDone).arg(p.totalRows);
    case CsvCommitProgress::Stage::writing:
        return QStringLiteral("Writing patients: %1 of %2 rows").arg(p.rowsDone).arg(p.totalRows);
    case CsvCommitProgress::Stage::finishing:
        return QStringLiteral("Saving the transaction");
    }
    // Reached only by a value outside the listed stages. An empty detail makes the next rebuild()
    // in the committing view fall back to its standing line.
    return QString();
}

constexpr int kTileGap = 12;

}  // namespace

CsvImportProgressDialog::CsvImportProgressDialog(std::shared_ptr<CsvImportCoordinator> coordinator, QString sessionId,
                                                 CsvImportPolicy policy, Committed onCommitted, QWidget* parent)
    : QWidget(parent), _coordinator(std::move(coordinator)), _sessionId(std::move(sessionId)), _policy(policy),
      _onCommitted(std::move(onCommitted))
{
    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(0, 0, 0, 0);
    setObjectName(QStringLiteral("csv-import-progress-dialog"));
    // The first view comes with the first commit attempt (start).
}

CsvImportProgressDialog::~CsvImportProgressDialog()
{
    // Outcome handlers test _closed before they touch the view, and cancelling the token asks a
    // commit still on the worker to stop.
    _closed = true;
    _token.cancel();
}

void CsvImportProgressDialog::start() { commit(); }

QSize CsvImportProgressDialog::placementFor(QSize area) const
{
    // Before the first rebuild() there is no inner dialog to ask, so the widget's own size hint,
    // cut to the area, stands in.
    return _dialog ? _dialog->placementFor(area) : sizeHint().boundedTo(area);
}

// Uses the same order of tests as rebuild(), and the two must stay in step. A running commit wins
// over everything else; with neither a commit nor a result the answer is failure, which is also
// what it gives before start().
CsvImportProgressDialog::View CsvImportProgressDialog::view() const
{
    if (_committing)
        return View::committing;
    return _result ? View::result : View::failure;
}

// Searches the current inner dialog by exact label and returns the first match, or null. rebuild()
// replaces the buttons, so a returned pointer should not be kept across a state change.
ClinicalButton* CsvImportProgressDialog::button(const QString& label) const
{
    if (!_dialog)
        return nullptr;
    for (auto* b : _dialog->findChildren<ClinicalButton*>())
        if (b->label() == label)
            return b;
    return nullptr;
}

// Each unit is cut, not rounded. 999999 microseconds give "999 ms"; 125400000 give 125400 ms, then
// 125 s, then "2 min 5 s". Minutes are the largest unit, so an hour reads "60 min 0 s".
QString CsvImportProgressDialog::formatDuration(std::chrono::microseconds duration)
{
    const long long ms = duration.count() / 1000;
    if (ms < 1000)
        return QString::number(ms) + QStringLiteral(" ms");
    const long long total = ms / 1000;
    const long long m = total / 60, s = total - 60 * m;
    if (m == 0)
        return QString::number(s) + QStringLiteral(" s");
    return QString::number(m) + QStringLiteral(" min ") + QString::number(s) + QStringLiteral(" s");
}

// Large text takes one tile per line whatever the width. Otherwise 520 gives three, 519 gives two
// and 319 gives one.
int CsvImportProgressDialog::tilesPerLine(int width, double textScale)
{
    if (textScale >= 1.5)
        return 1;
    return width >= 520 ? 3 : width >= 320 ? 2 : 1;
}

// The test ignores case, so "rows.CSV" stays as it is, while "rows.txt" becomes "rows.txt.csv" and
// keeps its first suffix.
QString CsvImportProgressDialog::withCsvSuffix(const QString& path)
{
    return path.toLower().endsWith(QStringLiteral(".csv")) ? path : path + QStringLiteral(".csv");
}

// Rethrows the stored exception to choose the text by its type. The coordinator's own exceptions
// carry a message for the user; a cancellation is worded as a stop, not as an error.
QString CsvImportProgressDialog::failureMessage(std::exception_ptr failure)
{
    if (!failure)
        return kGenericFailure;
    try {
        std::rethrow_exception(failure);
    } catch (const CsvImportCoordinatorException& e) {
        return e.userMessage();
    } catch (const CsvImportCancelled&) {
        return kStopped;
    } catch (...) {
        return kGenericFailure;
    }
}

// Serves both the first attempt and each retry. It clears what the last attempt left, shows the
// committing view, then runs the coordinator on a worker; a call while a commit is running does
// nothing.
void CsvImportProgressDialog::commit()
{
    if (_committing)
        return;
    // Numbers the attempt so that late callbacks can be told apart. If attempt 1 is stopped and
    // retried, a progress report still queued from it carries 1 while _attempt is 2, and is
    // dropped.
    const int attempt = ++_attempt;
    _committing = true;
    _failure = nullptr;
    // A notice such as the one for a failed discard belongs to the old view and must not turn up
    // in the next one.
    _notice.reset();
    _fraction = 0;
    _progressDetail.clear();
    // Stopping the previous attempt cancelled its token, so a retry needs a fresh one or it would
    // start out cancelled.
    _token = CsvCancellationToken();
    rebuild();
    // The job works on these local copies, since members belong to the UI thread and may change or
    // go away while it runs.
    auto coordinator = _coordinator;
    const QString id = _sessionId;
    const CsvImportPolicy policy = _policy;
    const CsvCancellationToken token = _token;
    QPointer<CsvImportProgressDialog> self(this);
    UiTask::run(
        this,
        [coordinator, id, policy, token, self, attempt] {
            return coordinator->commit(id, policy, token, [self, attempt](const CsvCommitProgress& p) {
                QMetaObject::invokeMethod(
                    self.data(),
                    [self, attempt, p] {
                        // Progress is reported on the worker and queued to the UI thread, so by
                        // the time it arrives the dialog may be gone, a retry may have begun or
                        // the commit may have ended. Each case is tested before a member is
                        // written.
                        if (!self || self->_attempt != attempt || !self->_committing)
                            return;
                        self->_fraction = p.fraction();
                        self->_progressDetail = stageText(p);
                        if (self->_progress) {
                            self->_progress->setValue(self->_fraction);
                            self->_progress->setDetail(self->_progressDetail);
                        }
                    },
                    Qt::QueuedConnection);
            });
        },
        [this, attempt](UiTask::Outcome<CsvImportResult> outcome) {
            if (_closed || attempt != _attempt)
                return;
            if (outcome.ok()) {
                // The callback runs before _result is set and while _committing is still true, so
                // view() answers committing inside it. It runs only for a successful commit.
                if (_onCommitted)
                    _onCommitted(*outcome.value);
                _result = *outcome.value;
            } else {
                _failure = outcome.failure;
            }
            // Must be cleared before rebuild(), which would otherwise draw the progress view again
            // instead of the result or the failure.
            _committing = false;
            rebuild();
        });
}

// Asks first, and only a true answer starts the removal on a worker. Success calls _onDiscarded
// and closes without an action; failure returns to the failure view with a notice, so retrying is
// still possible.
void CsvImportProgressDialog::discard()
{
    if (_discarding)
        return;
    auto* body = infoCard(QStringLiteral("Permanent staging cleanup"),
                          QStringLiteral("No production patient records were changed by the failed attempt. Discarding "
                                         "removes the reviewed staging session, so this import cannot be retried."),
                          ClinicalCardTone::warning);
    QPointer<CsvImportProgressDialog> self(this);
    // Dismissing the confirmation without a value counts the same as "Keep for retry". The dialog
    // may also have closed while the question was open, hence the check on self and _closed.
    auto answer = [self](std::optional<QVariant> value) {
        if (!self || self->_closed || !value || !value->toBool())
            return;
        self->_discarding = true;
        self->rebuild();
        auto coordinator = self->_coordinator;
        const QString id = self->_sessionId;
        UiTask::run(self.data(), [coordinator, id] { coordinator->discard(id); },
                    [self](UiTask::Outcome<void> outcome) {
                        if (!self || self->_closed)
                            return;
                        if (outcome.ok()) {
                            if (self->_onDiscarded)
                                self->_onDiscarded();
                            self->closeWith(std::nullopt);
                            return;
                        }
                        // Reset before showMessage(), because its rebuild() reads the flag to
                        // decide whether Discard is busy and Retry has a handler.
                        self->_discarding = false;
                        self->showMessage(QStringLiteral("The staging copy could not be removed yet. It remains encrypted."),
                                          true);
                    });
    };
    ClinicalDialog* confirm = nullptr;
    auto* keep = new ClinicalButton(QStringLiteral("Keep for retry"), ClinicalButtonVariant::quiet);
    auto* drop = new ClinicalButton(QStringLiteral("Discard import"), ClinicalButtonVariant::destructive);
    confirm = showClinicalDialog(this, QStringLiteral("Discard this import?"), ClinicalDialogKind::destructive, {keep, drop},
                                 QStringLiteral("The encrypted staging copy and its review decisions will be removed."), body,
                                 answer);
    // With no dialog opened, nothing has taken over the two buttons and the card, so they are
    // deleted here.
    if (!confirm) {
        delete keep;
        delete drop;
        delete body;
        return;
    }
    // The handlers are set only now because they need the dialog's pointer to pop its route. The
    // popped value is what reaches the answer callback above.
    keep->setOnPressed([confirm] {
        if (auto* nav = ClinicalNavigator::of(confirm))
            nav->popRouteOf(confirm, QVariant(false));
    });
    drop->setOnPressed([confirm] {
        if (auto* nav = ClinicalNavigator::of(confirm))
            nav->popRouteOf(confirm, QVariant(true));
    });
}

// Leaves the result view with the chosen action after trying to remove the staging session. The
// dialog closes with that action even if the removal fails, since the patients are already
// committed. _discarding doubles as the busy flag, which blocks a second press.
void CsvImportProgressDialog::finish(CsvImportCompletionAction action)
{
    if (!_result || _discarding)
        return;
    _discarding = true;
    rebuild();
    auto coordinator = _coordinator;
    const QString id = _sessionId;
    QPointer<CsvImportProgressDialog> self(this);
    UiTask::run(this,
                [coordinator, id] {
                    try {
                        coordinator->discard(id);
                    } catch (...) {
                        // Only staging data is left; the stale-session clean-up removes it later.
                    }
                },
                [self, action](UiTask::Outcome<void>) {
                    if (self && !self->_closed)
                        self->closeWith(action);
                });
}

// Calls answer with true only when the user ticks the acknowledgement and then presses the choose
// button. Cancel, dismissal and a dialog that did not open all give false, so the caller needs no
// separate failure path.
void CsvImportProgressDialog::confirmProtectedHealthExport(std::function<void(bool)> answer)
{
    auto* acknowledge = new ClinicalChoiceChip(QStringLiteral("I understand this file contains sensitive patient data."),
                                               ClinicalIcon::check);
    acknowledge->setCheckable(true);
    acknowledge->setChecked(false);
    auto* subtitle = ShellWidgets::text(
        QStringLiteral("Anyone who can open the exported CSV may be able to read this patient information."),
        ShellWidgets::Role::small);
    subtitle->setWrap(true);
    auto* card = new ClinicalCard(ShellWidgets::column({acknowledge, subtitle}, 8));
    card->setTone(ClinicalCardTone::warning);
    card->setTitle(QStringLiteral("Protected health information"));
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::quiet);
    auto* choose = new ClinicalButton(QStringLiteral("Choose secure location"), ClinicalButtonVariant::primary);
    ClinicalDialog* d = showClinicalDialog(
        this, QStringLiteral("Export protected health information?"), ClinicalDialogKind::confirmation, {cancel, choose},
        QStringLiteral("The review file can contain patient names, contact details, clinical notes, and issue labels. Save "
                       "it only to an approved secure location."),
        card, [answer](std::optional<QVariant> v) { answer(v && v->toBool()); });
    if (!d) {
        delete cancel;
        delete choose;
        delete card;
        answer(false);
        return;
    }
    cancel->setOnPressed([d] {
        if (auto* nav = ClinicalNavigator::of(d))
            nav->popRouteOf(d, QVariant(false));
    });
    // Gives the choose button a handler only while the box is ticked and takes it away when it is
    // unticked. It runs on every toggle, and once directly below to set the unticked starting
    // state.
    auto enable = [d, choose, acknowledge] {
        choose->setOnPressed(acknowledge->isChecked() ? std::function<void()>([d] {
            if (auto* nav = ClinicalNavigator::of(d))
                nav->popRouteOf(d, QVariant(true));
        })
                                                      : std::function<void()>());
    };
    connect(acknowledge, &QAbstractButton::toggled, choose, enable);
    enable();
}

// Needs a result, and allows one export at a time. The flag is set only after the user agrees, so
// declining leaves the view as it was.
void CsvImportProgressDialog::exportRejectedRows()
{
    if (!_result || _exporting)
        return;
    QPointer<CsvImportProgressDialog> self(this);
    confirmProtectedHealthExport([self](bool yes) {
        if (!yes || !self || self->_closed)
            return;
        self->_exporting = true;
        self->rebuild();
        auto coordinator = self->_coordinator;
        const QString id = self->_sessionId;
        UiTask::run(
            self.data(),
            [coordinator, id, self] {
                // The writer callback gets the chosen path and adds the suffix if it is absent, so
                // the name written can differ from the one picked. The last callback reports
                // whether this dialog still exists.
                return ClinicalFileSave::viaPath(
                    QStringLiteral("Save Rejected Patient Rows"), QStringLiteral("patient_import_rows_needing_review.csv"),
                    [coordinator, id](const QString& path) { coordinator->exportRejectedRows(id, withCsvSuffix(path)); },
                    {QStringLiteral("csv")}, [self] { return !self.isNull(); });
            },
            [self](UiTask::Outcome<ClinicalFileSaveResult> outcome) {
                if (!self || self->_closed)
                    return;
                // Cleared before each branch below, as each of them ends in a rebuild() that must
                // show the buttons active again.
                self->_exporting = false;
                if (!outcome.ok()) {
                    self->showMessage(QStringLiteral("The review CSV could not be saved (")
                                          + HalvyraError::typeNameOf(outcome.failure)
                                          + QStringLiteral("). Nothing was written to the chosen location."),
                                      true);
                    return;
                }
                switch (outcome.value->status()) {
                // Cancelling the save is no error, so it adds no notice; the rebuild only ends the
                // busy state. A notice from an earlier export stays in view.
                case ClinicalFileSaveStatus::cancelled:
                    self->rebuild();
                    break;
                case ClinicalFileSaveStatus::saved:
                    self->showMessage(QStringLiteral("Rejected-row review CSV saved securely."));
                    break;
                case ClinicalFileSaveStatus::failed:
                    self->showMessage(outcome.value->message().value_or(QString()), true);
                    break;
                }
            });
    });
}

// Keeps a single notice: a new text replaces the old one. Only the failure and result views draw
// it, and it lasts until the next commit attempt.
void CsvImportProgressDialog::showMessage(const QString& text, bool error)
{
    _notice = text;
    _noticeIsError = error;
    rebuild();
}

// Pops the route at most once. The action travels as an int inside a QVariant; without an action
// the route is popped with no value, which the opener can tell apart from a completed import.
void CsvImportProgressDialog::closeWith(std::optional<CsvImportCompletionAction> action)
{
    if (_closed)
        return;
    _closed = true;
    if (auto* nav = ClinicalNavigator::of(this))
        nav->popRouteOf(this, action ? std::optional<QVariant>(QVariant(int(*action))) : std::nullopt);
}

// Dereferences _notice without a test, so callers check it first.
QWidget* CsvImportProgressDialog::notice(const QString& title) const
{
    return infoCard(title, *_notice, _noticeIsError ? ClinicalCardTone::danger : ClinicalCardTone::success);
}

// Requires _result to be set, which holds in the only branch of rebuild() that calls it.
QWidget* CsvImportProgressDialog::resultContent()
{
    auto* host = new QWidget;
    auto* column = new QVBoxLayout(host);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const QList<std::pair<QString, std::int64_t>> metrics{
        {QStringLiteral("New patients"), _result->inserted}, {QStringLiteral("Updated"), _result->updated},
        {QStringLiteral("Repaired"), _result->repaired},     {QStringLiteral("Needs review"), _result->ambiguous},
        {QStringLiteral("Rejected"), _result->rejected},     {QStringLiteral("Matched"), _result->matched}};
    QList<QWidget*> cards;
    for (int i = 0; i < metrics.size(); ++i) {
        auto* count = ShellWidgets::text(QString::number(metrics[i].second), ShellWidgets::Role::title);
        auto* label = ShellWidgets::text(metrics[i].first, ShellWidgets::Role::small);
        auto* tile = new ClinicalCard(ShellWidgets::column({count, label}, 4));
        // Joins name and number in one label, such as "Updated: 12", as the tile itself shows them
        // as two separate texts.
        tile->setSemanticLabel(metrics[i].first + QStringLiteral(": ") + QString::number(metrics[i].second));
        cards.append(tile);
    }
    // The count tiles, a line as tall as its tallest tile (a wrapped label is never cut).
    auto* tiles = new ClinicalTileGrid(cards, &CsvImportProgressDialog::tilesPerLine, kTileGap, 592);
    tiles->setObjectName(QStringLiteral("csv-import-result-tiles"));
    column->addWidget(tiles);
    column->addSpacing(12);
    auto* took = ShellWidgets::text(QStringLiteral("Completed in ") + formatDuration(_result->duration),
                                    ShellWidgets::Role::small);
    took->setAlignment(Qt::AlignRight);
    column->addWidget(took);
    if (!_result->warnings.isEmpty()) {
        // All warnings share one card. A single pending-sync warning among them is enough to give
        // the whole card the sync title, whatever the others say.
        bool syncPending = false;
        QStringList lines;
        for (const auto& w : _result->warnings) {
            syncPending = syncPending || w.code == u"post_commit_sync_pending";
            lines.append(w.message);
        }
        column->addSpacing(24);
        column->addWidget(infoCard(syncPending ? QStringLiteral("Saved locally; sync pending") : QStringLiteral("Import follow-up"),
                                   lines.join(u'\n'), ClinicalCardTone::warning));
    }
    if (_notice) {
        column->addSpacing(16);
        column->addWidget(notice(_noticeIsError ? QStringLiteral("Export not saved") : QStringLiteral("Export saved")));
    }
    return host;
}

// Draws the view for the current state from scratch. Whoever changes a flag, the result or the
// notice has to call it afterwards, on the UI thread.
void CsvImportProgressDialog::rebuild()
{
    // The call often comes from a button inside the old dialog, such as Retry, so deleting it at
    // once would destroy the button within its own handler. Hiding it takes it out of the layout
    // until the event loop deletes it.
    if (_dialog) {
        _dialog->hide();
        _dialog->deleteLater();
    }
    // The old bar goes away with its dialog. Queued progress reports test this pointer, so it must
    // not keep pointing at the deleted bar in views that have none.
    _progress = nullptr;
    QPointer<CsvImportProgressDialog> self(this);
    if (_committing) {
        _progress = new ClinicalProgress(QStringLiteral("Applying reviewed patient changes"), _fraction);
        _progress->setDetail(_progressDetail.isEmpty() ? QStringLiteral("Encrypted local transaction · rollback protected")
                                                       : _progressDetail);
        auto* content = ShellWidgets::column(
            {_progress,
             infoCard(QStringLiteral("Atomic rollback boundary"),
                      QStringLiteral("If you stop or finalization fails, the transaction rolls back, no partial patient "
                                     "changes remain, and the encrypted staging review stays available to retry."))},
            24);
        // Only requests the stop. The committing view stays until the job's outcome arrives, and a
        // commit that still succeeds leads to the result view.
        auto* stop = new ClinicalButton(QStringLiteral("Stop import"), ClinicalButtonVariant::secondary, [self] {
            if (self)
                self->_token.cancel();
        });
        stop->setIcon(ClinicalIcon::close);
        _dialog = new ClinicalDialog(ClinicalDialogKind::information, QStringLiteral("Finalizing\u2014do not close the app"),
                                     QStringLiteral("Your staged review is being committed in one local transaction."),
                                     content, {stop}, false);
        _dialog->setObjectName(QStringLiteral("csv-import-finalizing"));
    } else if (!_result) {
        auto* content = ShellWidgets::column({infoCard(QStringLiteral("Retry is safe"),
                                                       QStringLiteral("No partial patient changes were saved. The encrypted "
                                                                      "staging review is retained, so you can retry without "
                                                                      "selecting or reviewing the file again."))},
                                             16);
        if (_notice)
            content->layout()->addWidget(notice(QStringLiteral("Staging copy kept")));
        auto* discard = new ClinicalButton(QStringLiteral("Discard"), ClinicalButtonVariant::destructive, [self] {
            if (self)
                self->discard();
        });
        discard->setIcon(ClinicalIcon::clearAll);
        discard->setBusyLabel(QStringLiteral("Discarding import"));
        discard->setBusy(_discarding);
        auto* retry = new ClinicalButton(QStringLiteral("Retry finalization"), ClinicalButtonVariant::primary, [self] {
            if (self)
                self->commit();
        });
        retry->setIcon(ClinicalIcon::refresh);
        // While the session is being discarded, Retry gets no handler, so no new commit can start
        // on a session that is going away.
        if (_discarding)
            retry->setOnPressed(nullptr);
        _dialog = new ClinicalDialog(ClinicalDialogKind::confirmation, QStringLiteral("Import not finalized"),
                                     failureMessage(_failure), content, {discard, retry}, !_discarding);
        _dialog->setObjectName(QStringLiteral("csv-import-failure"));
    } else {
        QList<QWidget*> actions;
        const bool busy = _discarding || _exporting;
        // Offered only when some rows were left out: 2 needing review and 0 rejected is enough,
        // while 0 and 0 leaves the button out.
        if (_result->ambiguous + _result->rejected > 0) {
            auto* exportRows = new ClinicalButton(QStringLiteral("Export rejected rows"), ClinicalButtonVariant::quiet, [self] {
                if (self)
                    self->exportRejectedRows();
            });
            exportRows->setIcon(ClinicalIcon::save);
            exportRows->setBusyLabel(QStringLiteral("Saving review CSV"));
            exportRows->setBusy(_exporting);
            if (busy)
                exportRows->setOnPressed(nullptr);
            actions.append(exportRows);
        }
        auto* another = new ClinicalButton(QStringLiteral("Import another file"), ClinicalButtonVariant::secondary, [self] {
            if (self)
                self->finish(CsvImportCompletionAction::importAnotherFile);
        });
        another->setIcon(ClinicalIcon::openInNew);
        auto* patients = new ClinicalButton(QStringLiteral("View patients"), ClinicalButtonVariant::primary, [self] {
            if (self)
                self->finish(CsvImportCompletionAction::viewPatients);
        });
        patients->setIcon(ClinicalIcon::person);
        // finish() discards the session the export reads, so neither way out has a handler during
        // an export. During the discard itself this also prevents a second choice.
        if (busy) {
            another->setOnPressed(nullptr);
            patients->setOnPressed(nullptr);
        }
        actions.append(another);
        actions.append(patients);
        _dialog = new ClinicalDialog(ClinicalDialogKind::information, QStringLiteral("Import complete"),
                                     QStringLiteral("Patient changes are saved locally and ready to use."), resultContent(),
                                     actions, !busy);
        _dialog->setObjectName(QStringLiteral("csv-import-result"));
    }
    _layout->addWidget(_dialog);
    // Each view has its own height: take the place the barrier would give it.
    if (QWidget* area = parentWidget()) {
        // Centres the new view in the parent: a 560 by 400 view in a 1000 by 800 area lands at
        // 220, 200. This must follow the creation of _dialog, which placementFor() asks for its
        // size.
        const QSize size = placementFor(area->size());
        setGeometry((area->width() - size.width()) / 2, (area->height() - size.height()) / 2, size.width(), size.height());
    }
}
