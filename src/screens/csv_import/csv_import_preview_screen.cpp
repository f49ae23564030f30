/*
 * Leads one CSV source through analysis, column mapping, staging and the final import, and closes
 * with the user's completion choice. Each step changes member state and calls rebuild(), which
 * derives the phase chip, the action buttons and the body from that state. analyze() fills
 * _analysis and the proposed mappings, stage() turns them into a session with _plan and _review,
 * and startImport() passes that session to the progress dialog. Long work runs in tasks that hold
 * copies of their input and a cancellation token. _closed stops late results from touching a page
 * that is going away.
 */
#include "screens/csv_import/csv_import_preview_screen.h"

#include "runtime/halvyra_error.h"
#include "screens/csv_import/csv_import_completion_action.h"
#include "screens/csv_import/csv_import_progress_dialog.h"
#include "screens/csv_import/csv_issue_summary.h"
#include "screens/csv_import/csv_mapping_panel.h"
#include "screens/csv_import/csv_preview_table.h"
#include "screens/shell_widgets.h"
#include "services/csv_import/csv_byte_source.h"
#include "services/csv_import/csv_decode_exception.h"
#include "services/csv_import/csv_import_cancelled.h"
#include "services/csv_import/csv_import_coordinator.h"
#include "services/csv_import/csv_import_coordinator_exception.h"
#include "services/csv_import/patient_csv_field.h"
#include "widgets/clinical/clinical_adaptive_row.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_card_tone.h"
#include "widgets/clinical/clinical_choice.h"
#include "widgets/clinical/clinical_choice_field.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_status_tone.h"
#include "widgets/clinical/clinical_tab_order.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_toggle_tile.h"
#include "widgets/clinical/clinical_wrap_layout.h"
#include "runtime/ui_task.h"

#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QVBoxLayout>

namespace {

// A column whose minimum height is the height its content needs at its width: the page's
// scroll area sizes its content by minimum sizes, and the cards, sections and wrapped texts
// here report the height they need only for a given width.
class FitHeightColumn : public QWidget {
public:
    FitHeightColumn()
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        fit();
    }
    bool event(QEvent* event) override
    {
        // The base class handles the request first, so the layout is up to date before fit() asks
        // it for a height.
        const bool handled = QWidget::event(event);
        if (event->type() == QEvent::LayoutRequest)
            fit();
        return handled;
    }

private:
    // Runs on each resize and layout request. Before the first real width there is nothing to
    // measure, and a layout without height-for-width answers with a negative number, which the h >
    // 0 test drops. Setting the minimum only when it differs keeps the resulting layout requests
    // from going round in a loop.
    void fit()
    {
        if (width() <= 0 || !layout())
            return;
        const int h = layout()->totalHeightForWidth(width());
        if (h > 0 && h != minimumHeight())
            setMinimumHeight(h);
    }
};

// An info (or other tone) card with a title and one wrapped text.
ClinicalCard* textCard(const QString& title, const QString& text, ClinicalCardTone tone = ClinicalCardTone::info)
{
    auto* label = ShellWidgets::text(text, ShellWidgets::Role::body);
    label->setWrap(true);
    auto* card = new ClinicalCard(label);
    card->setTone(tone);
    card->setTitle(title);
    return card;
}

// One label above a bold value of at most two lines, 150 px wide.
QWidget* fact(const QString& label, const QString& value)
{
    auto* l = ShellWidgets::text(label, ShellWidgets::Role::small);
    auto* v = ShellWidgets::text(value, ShellWidgets::Role::label);
    v->setWrap(true);
    v->setMaxLines(2);
    auto* box = ShellWidgets::column({l, v}, 4);
    box->setFixedWidth(150);
    // The box reads as one phrase to assistive technology, for example "Columns: 12", including
    // any text that the two-line limit cuts off on screen.
    box->setAccessibleName(label + QStringLiteral(": ") + value);
    return box;
}

}  // namespace

CsvImportPreviewScreen::CsvImportPreviewScreen(std::shared_ptr<const CsvByteSource> source,
                                               std::shared_ptr<CsvImportCoordinator> coordinator, QWidget* parent)
    : QWidget(parent), _source(std::move(source)), _coordinator(std::move(coordinator))
{
    _body = new FitHeightColumn;
    _bodyLayout = static_cast<QVBoxLayout*>(_body->layout());
    auto* header = new ClinicalPageHeader(QStringLiteral("Patient CSV import"));
    header->setEyebrow(QStringLiteral("PATIENT DATA"));
    header->setSubtitle(QStringLiteral("Analyze, map, stage, and review this file locally before any patient records change."));
    _phaseChip = new ClinicalStatusChip(QString());
    auto* fileChip = new ClinicalStatusChip(_source->displayName(), ClinicalStatusTone::neutral);
    fileChip->setIcon(ClinicalIcon::inboxOutline);
    header->setStatus(ClinicalWrapLayout::hostOf({_phaseChip, fileChip}));
    _scaffold = new ClinicalScaffold(_body);
    _scaffold->setHeader(header);
    _scaffold->setMaxContentWidth(1360);
    _scaffold->setShowBackControl(true);
    _scaffold->setScrollable(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(_scaffold);
    setObjectName(QStringLiteral("csv-import-preview"));
    // rebuild() writes to the phase chip, the scaffold and the body layout, so all three must
    // exist before this call.
    rebuild();
    analyze();
}

// Cancels whatever task is running and discards a staged session that nobody will use any more. A
// session handed to the progress dialog is left alone, because the dialog may be committing it or
// may already have done so.
CsvImportPreviewScreen::~CsvImportPreviewScreen()
{
    _closed = true;
    if (_token)
        _token->cancel();
    if (_coordinator && !_sessionId.isEmpty() && !_handedToDialog) {
        // The discard runs on a pool thread after this object is gone, so it works on its own
        // copies of the pointer and the id. Nobody is left to show a failure to, hence the empty
        // catch.
        auto coordinator = _coordinator;
        const QString id = _sessionId;
        (void)QtConcurrent::run([coordinator, id] {
            try {
                coordinator->discard(id);
            } catch (...) {
            }
        });
    }
}

// The first matching state wins, so the order of the tests matters. After a paused finalization
// both _error and _plan are set, and the chip says "Needs attention" although the import can be
// retried. rebuild() picks the chip's tone by comparing these exact strings, so a changed wording
// must be changed there too.
QString CsvImportPreviewScreen::phaseStatus() const
{
    if (_analysing)
        return QStringLiteral("Analyzing locally");
    if (_error)
        return QStringLiteral("Needs attention");
    if (_finalising)
        return QStringLiteral("Finalizing import");
    if (_plan)
        return QStringLiteral("Ready to import");
    if (_staging)
        return QStringLiteral("Staging review copy");
    if (mappingConfirmed())
        return QStringLiteral("Mapping confirmed");
    return QStringLiteral("Mapping review");
}

// Looks up a box by "encoding", "separator" or "header". The result is null when the analysis did
// not ask for that confirmation or when the mapping view is not on the page.
ClinicalToggleTile* CsvImportPreviewScreen::structuralConfirmation(const QString& which) const
{
    return _structural.value(which);
}

// Closes the page once with the given value. _closed is set before the pop so that task results
// and rebuilds arriving during the close are ignored; if the navigator cannot pop this page, the
// flag stays false and the page remains usable.
void CsvImportPreviewScreen::closeWith(std::optional<QVariant> value)
{
    if (_closed)
        return;
    if (auto* nav = ClinicalNavigator::of(this); nav && nav->canPop(this)) {
        _closed = true;
        nav->popRouteOf(this, std::move(value));
    }
}

// Starts the analysis from the constructor or from "Try again". The task holds its own references
// to the coordinator and the source, so both outlive the page if it closes in the meantime.
void CsvImportPreviewScreen::analyze()
{
    if (_token)
        _token->cancel();
    // Each run gets a fresh token, since the previous one may already be cancelled and would stop
    // the new run at once.
    _token = CsvCancellationToken();
    _analysing = true;
    _error.reset();
    rebuild();
    auto coordinator = _coordinator;
    auto source = _source;
    const CsvCancellationToken token = *_token;
    UiTask::run(this, [coordinator, source, token] { return coordinator->analyze(source, token); },
                [this, token](UiTask::Outcome<CsvAnalysis> outcome) {
                    // Cancellation is read before the outcome is used, so a result that arrives
                    // after a cancel is dropped even when the analysis succeeded.
                    const bool cancelled = token.isCancelled();
                    if (outcome.ok() && !cancelled) {
                        _analysis = *outcome.value;
                        _analysing = false;
                        // A property the analysis is sure of starts out confirmed and gets no
                        // checkbox. Only the doubtful ones hold back canStage() until the user
                        // ticks them.
                        _encodingConfirmed = !_analysis->encodingNeedsConfirmation;
                        _separatorConfirmed = !_analysis->delimiterNeedsConfirmation;
                        _headerConfirmed = !_analysis->headerNeedsConfirmation;
                        initializeMappings();
                        rebuild();
                        return;
                    }
                    // Cancellation and failure share one chain of handlers: a cancelled run throws
                    // CsvImportCancelled itself, and otherwise the stored exception is thrown
                    // again so that its type selects the message.
                    try {
                        if (cancelled)
                            throw CsvImportCancelled();
                        std::rethrow_exception(outcome.failure);
                    } catch (const CsvImportCancelled&) {
                        // A cancelled analysis leaves nothing to show, so the page closes without
                        // a value and the page that opened it does nothing further.
                        closeWith(std::nullopt);
                        return;
                    } catch (const CsvDecodeException& e) {
                        _error = e.userMessage();
                    } catch (...) {
                        _error = QStringLiteral("Halvyra could not analyze this file safely (")
                                 + HalvyraError::typeNameOf(std::current_exception())
                                 + QStringLiteral("). Check the file and try again.");
                    }
                    _analysing = false;
                    rebuild();
                });
}

// Builds the starting mappings from the proposals. Each destination is used at most once, and
// _mappings is keyed by source column while _mappingOrder remembers the order in which the columns
// were added.
void CsvImportPreviewScreen::initializeMappings()
{
    _mappings.clear();
    _mappingOrder.clear();
    _notesColumns.clear();
    QSet<PatientCsvField> taken;
    QList<int> components;
    for (const auto& p : _analysis->proposals) {
        if (!p.destination) {
            // A name part is recognized by two signs together: patientName is its sole alternative
            // and its explanation contains "name component". Rewording that explanation where
            // proposals are made would switch off the combined name mapping below.
            if (p.alternatives == QList<PatientCsvField>{PatientCsvField::patientName}
                && p.explanation.toLower().contains(QStringLiteral("name component")))
                components.append(p.sourceIndex);
            continue;
        }
        if (taken.contains(*p.destination))
            continue;  // the first proposal for a field wins
        taken.insert(*p.destination);
        _mappings.insert(p.sourceIndex, CsvColumnMapping{{p.sourceIndex}, *p.destination, false, !p.requiresConfirmation,
                                                         QStringLiteral(" ")});
        _mappingOrder.append(p.sourceIndex);
    }
    // Name parts are joined only when no column was proposed as the whole name and at least two
    // parts exist. With parts in columns 2 and 3, one mapping under key 2 covers {2, 3} with a
    // space as separator and waits for the user's confirmation. A single part stays unmapped.
    if (!taken.contains(PatientCsvField::patientName) && components.size() >= 2) {
        _mappings.insert(components.first(),
                         CsvColumnMapping{components, PatientCsvField::patientName, true, false, QStringLiteral(" ")});
        _mappingOrder.append(components.first());
    }
}

// Applies one edit from the mapping panel; no mapping means the column is to be ignored. Either
// way the column leaves the notes list, because a column is mapped or appended to notes but not
// both.
void CsvImportPreviewScreen::changeMapping(int sourceIndex, std::optional<CsvColumnMapping> mapping)
{
    _notesColumns.remove(sourceIndex);
    if (!mapping) {
        _mappings.remove(sourceIndex);
        _mappingOrder.removeAll(sourceIndex);
    } else {
        // A destination belongs to one column, so giving it to this column takes it away from any
        // other. If column 1 holds patientName and column 4 is now mapped to it, column 1 drops
        // out of both containers.
        for (auto it = _mappings.begin(); it != _mappings.end();) {
            if (it.key() != sourceIndex && it->destination == mapping->destination) {
                _mappingOrder.removeAll(it.key());
                it = _mappings.erase(it);
            } else {
                ++it;
            }
        }
        // The position is added only for a new key, so changing an existing mapping keeps its
        // place in the order. This test has to come before the insert, which would make it false
        // for every column.
        if (!_mappings.contains(sourceIndex))
            _mappingOrder.append(sourceIndex);
        _mappings.insert(sourceIndex, *mapping);
    }
    rebuild();
}

// The counterpart of changeMapping(): a column sent to the notes gives up its mapping first.
// Turning the option off leaves the column unused and does not bring the old mapping back.
void CsvImportPreviewScreen::changeAppendToNotes(int sourceIndex, bool append)
{
    if (!_analysis)
        return;
    if (!append) {
        _notesColumns.remove(sourceIndex);
    } else {
        _mappings.remove(sourceIndex);
        _mappingOrder.removeAll(sourceIndex);
        // The fallback name counts from one, so index 0 becomes "Column 1". A header with the same
        // index replaces it.
        QString label = QStringLiteral("Column ") + QString::number(sourceIndex + 1);
        for (const auto& h : _analysis->headers)
            if (h.index == sourceIndex)
                label = h.displayName;
        _notesColumns.insert(sourceIndex, label);
    }
    rebuild();
}

// Sets the order and its confirmation together, then rebuilds so that the field and the checkbox
// show the new values.
void CsvImportPreviewScreen::setDateOrder(CsvDateOrder order, bool confirmed)
{
    _dateOrder = order;
    _dateOrderConfirmed = confirmed;
    rebuild();
}

// True when there is at least one mapping, all of them are confirmed and exactly one goes to
// patientName. Three confirmed mappings without a name give names == 0 and fail; a joined name
// counts as one because it is a single mapping.
bool CsvImportPreviewScreen::mappingConfirmed() const
{
    int names = 0;
    for (const auto& m : _mappings) {
        if (!m.confirmed)
            return false;
        names += m.destination == PatientCsvField::patientName ? 1 : 0;
    }
    return !_mappings.isEmpty() && names == 1;
}

// The one gate for staging: rebuildActions() uses it to enable the button and stage() tests it
// again. It is false during analysis, staging and finalizing, so these steps cannot overlap.
bool CsvImportPreviewScreen::canStage() const
{
    return !_analysing && !_staging && !_finalising && _analysis && _encodingConfirmed && _separatorConfirmed
           && _headerConfirmed && mappingConfirmed();
}

// Returns the mappings in the order they were added. This relies on _mappingOrder and _mappings
// holding the same keys; an index left only in the order list would yield a default-constructed
// mapping.
QList<CsvColumnMapping> CsvImportPreviewScreen::orderedMappings() const
{
    QList<CsvColumnMapping> out;
    for (int index : _mappingOrder)
        out.append(_mappings.value(index));
    return out;
}

// Starts the staging task with a snapshot of the analysis, mappings and options. The mapping
// controls stay on the page while it runs, and because of the copies an edit made there does not
// reach the running task.
void CsvImportPreviewScreen::stage()
{
    if (!_analysis || !canStage())
        return;
    _token = CsvCancellationToken();
    _staging = true;
    _error.reset();
    _progress.reset();
    // The old plan and review are dropped together, which sends buildBody() back to the mapping
    // view until new ones arrive.
    _plan.reset();
    _review.reset();
    // The analysis copy carries the user's answers: each argument says whether that property still
    // needs confirmation. canStage() has just required all three confirmations, so all three
    // arguments are false here.
    const CsvAnalysis analysis = _analysis->copyWith(!_encodingConfirmed, !_separatorConfirmed, !_headerConfirmed);
    PatientCsvNormalizationOptions options;
    options.defaultCountryIso = _phoneCountry;
    options.dateOrder = _dateOrder;
    options.dateOrderConfirmed = _dateOrderConfirmed;
    for (auto it = _notesColumns.begin(); it != _notesColumns.end(); ++it)
        options.appendUnknownColumnsToNotes.append({it.key(), it.value()});
    // The clock is read once, so every row of this run is normalized against the same moment.
    options.referenceDateUtc = Instant::fromQDateTime(QDateTime::currentDateTimeUtc());
    const QList<CsvColumnMapping> mappings = orderedMappings();
    rebuild();
    auto coordinator = _coordinator;
    auto source = _source;
    const CsvCancellationToken token = *_token;
    QPointer<CsvImportPreviewScreen> self(this);
    UiTask::run(
        this,
        [coordinator, source, analysis, mappings, options, token, self] {
            const CsvImportProgress last =
                coordinator->stage(analysis, mappings, options, source, token, [self, token](const CsvImportProgress& p) {
                    // Progress is posted to the event loop instead of being applied inside the
                    // callback, which is called from the staging task and must not touch widgets
                    // directly.
                    QMetaObject::invokeMethod(
                        self.data(),
                        [self, token, p] {
                            // A posted report can arrive after the run has ended, been stopped or
                            // lost its page. Without these tests it would overwrite the final
                            // progress or bring back a session id that was just cleared.
                            if (!self || self->_closed || !self->_staging || token.isCancelled())
                                return;
                            self->_progress = p;
                            // The id is kept from the first report on, so that closing the page in
                            // the middle of staging still lets the destructor discard the session.
                            self->_sessionId = p.sessionId;
                            self->refreshProgress();
                        },
                        Qt::QueuedConnection);
                });
            // The plan and the review of the staged session, read as soon as it is there.
            std::optional<std::pair<CsvImportPlan, CsvImportReview>> loaded;
            // Plan and review are loaded inside the same task, so the page receives both or
            // neither. A cancelled run or one without a session id skips the load.
            if (last.phase != CsvImportPhase::cancelled && !last.sessionId.isEmpty() && !token.isCancelled())
                loaded.emplace(coordinator->loadPlan(last.sessionId), coordinator->loadReview(last.sessionId));
            return std::make_pair(last, loaded);
        },
        [this, token](UiTask::Outcome<std::pair<CsvImportProgress, std::optional<std::pair<CsvImportPlan, CsvImportReview>>>>
                          outcome) {
            if (_closed)
                return;
            if (!outcome.ok()) {
                stagingFailed(outcome.failure);
                return;
            }
            const auto& [last, loaded] = *outcome.value;
            _progress = last;
            if (!last.sessionId.isEmpty())
                _sessionId = last.sessionId;
            // A stopped run goes back to the mapping view without an error. The session id is
            // forgotten, while _progress stays, so the last counts remain on the page.
            if (last.phase == CsvImportPhase::cancelled || token.isCancelled()) {
                _staging = false;
                _sessionId.clear();
                rebuild();
                return;
            }
            // Having no session or no loaded plan counts as a failure even though the task itself
            // succeeded; it is wrapped in a coordinator exception so that stagingFailed() handles
            // it like the others.
            if (_sessionId.isEmpty() || !loaded) {
                stagingFailed(std::make_exception_ptr(CsvImportCoordinatorException(
                    QStringLiteral("session_unavailable"), QStringLiteral("The staged session is unavailable."))));
                return;
            }
            _plan = loaded->first;
            _review = loaded->second;
            _staging = false;
            rebuild();
        });
}

// Ends staging after an exception. Cancellation is the user's own wish and shows no error; other
// failures set the banner. _plan is still empty, so the mapping view returns and staging can be
// started again.
void CsvImportPreviewScreen::stagingFailed(std::exception_ptr failure)
{
    _staging = false;
    try {
        std::rethrow_exception(failure);
    } catch (const CsvImportCancelled&) {
        _sessionId.clear();
    } catch (const CsvImportCoordinatorException& e) {
        _error = e.userMessage() + QStringLiteral(" No production patient records were changed.");
    } catch (...) {
        _error = QStringLiteral("Staging stopped safely (") + HalvyraError::typeNameOf(std::current_exception())
                 + QStringLiteral("). No production patient records were changed.");
    }
    rebuild();
}

// Only asks the task to stop. _staging stays true and the button stays busy until the task returns
// and its completion handler resets the state.
void CsvImportPreviewScreen::stopStaging()
{
    if (_token)
        _token->cancel();
}

// Opens the progress dialog for the staged session and starts it. A repeated call while finalizing
// does nothing, so one session cannot get two dialogs.
void CsvImportPreviewScreen::startImport()
{
    if (_sessionId.isEmpty() || _finalising)
        return;
    _finalising = true;
    // From here the dialog is in charge of the session, and the destructor must not discard it
    // while a commit may be running.
    _handedToDialog = true;
    _error.reset();
    _result.reset();
    rebuild();
    auto coordinator = _coordinator;
    const QString id = _sessionId;
    CsvImportPolicy policy;
    policy.updateMatchedPatients = _updateMatched;
    QPointer<CsvImportPreviewScreen> self(this);
    auto build = [self, coordinator, id, policy](QWidget*) -> QWidget* {
        // The dialog reports its result here before it closes. onDialogClosed() needs it to tell a
        // finished import from a failed one when the dialog closes without a choice.
        auto* dialog = new CsvImportProgressDialog(coordinator, id, policy, [self](const CsvImportResult& r) {
            if (self)
                self->_result = r;
        });
        if (self)
            self->_dialog = dialog;
        return dialog;
    };
    // A barrier tap, Escape and back all ask the dialog's pop guard, which refuses while it
    // commits, discards or exports; the failure and result views otherwise close with nothing.
    if (!showClinicalDialogRoute(build, this, true, [self](std::optional<QVariant> v) {
            if (self)
                self->onDialogClosed(v);
        })) {
        // The dialog could not be shown, so nothing was started. Both flags go back, which makes
        // the import button usable again and returns the session to this page.
        _finalising = false;
        _handedToDialog = false;
        _error = QStringLiteral("Finalization paused. The encrypted staging session is available to retry.");
        rebuild();
        return;
    }
    // The build function has set _dialog by now, and the work starts only once the route is on
    // screen.
    _dialog->start();
}

// Separates three endings: a choice made in the dialog, a finished import closed without a choice,
// and an import that did not finish. In the first two _handedToDialog stays true, so the
// destructor leaves the session alone.
void CsvImportPreviewScreen::onDialogClosed(std::optional<QVariant> value)
{
    _dialog = nullptr;
    if (value) {
        _finalising = false;
        closeWith(value);
        return;
    }
    if (_result) {
        _finalising = false;
        // The import is committed, so dismissing the result view is treated as "View patients".
        // The enum travels as an integer because the launch page reads the value with toInt().
        closeWith(QVariant(int(CsvImportCompletionAction::viewPatients)));
        return;
    }
    _finalising = false;
    // The session is this page's again: the plan is kept for a retry, and closing the page now
    // discards the session.
    _handedToDialog = false;
    _error = QStringLiteral("Finalization paused. The encrypted staging session is available to retry.");
    rebuild();
}

// ---------------------------------------------------------------------------------------------
// Building

void CsvImportPreviewScreen::rebuild()
{
    if (_closed)
        return;
    // The keyboard focus is kept on the control of the same name across the rebuild.
    QWidget* focused = QApplication::focusWidget();
    // Only a focused control inside this page is remembered; focus elsewhere in the window is left
    // where it is.
    const QString focusName = focused && isAncestorOf(focused) ? focused->accessibleName() : QString();
    _phaseChip->setLabel(phaseStatus());
    const QString s = phaseStatus();
    _phaseChip->setTone(s == u"Analyzing locally" || s == u"Staging review copy" ? ClinicalStatusTone::info
                        : s == u"Needs attention"                                  ? ClinicalStatusTone::danger
                        : s == u"Finalizing import" || s == u"Mapping review"      ? ClinicalStatusTone::warning
                                                                                   : ClinicalStatusTone::success);
    rebuildActions();
    QWidget* next = buildBody();
    // takeAt() removes the layout item but not its widget. The widget is hidden and deleted later,
    // because rebuild() can be running inside a signal from a control in that old body, such as a
    // confirmation checkbox, and deleting it at once would destroy the sender.
    while (QLayoutItem* item = _bodyLayout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    _bodyLayout->addWidget(next);
    // The new body goes where it stands in the focus chain, before the actions at the foot of
    // the page: Tab and Shift+Tab from outside the page meet those last and first.
    ClinicalTabOrder::placeInReadingOrder(next);
    // The old controls are still children of the page until their deferred deletion and bear the
    // same names, so a match must lie inside the new body. The first visible, enabled and
    // focusable one gets the focus.
    if (!focusName.isEmpty())
        for (QWidget* w : findChildren<QWidget*>())
            if (w->accessibleName() == focusName && w->focusPolicy() != Qt::NoFocus && w->isVisibleTo(this)
                && w->isEnabled() && next->isAncestorOf(w)) {
                w->setFocus(Qt::OtherFocusReason);
                break;
            }
}

// Chooses the footer buttons from the state. The pointers are cleared first, so a button that does
// not belong to the current phase reads as null. During analysis, or after it failed, the list is
// empty and the footer is cleared.
void CsvImportPreviewScreen::rebuildActions()
{
    QList<QWidget*> actions;
    _stageButton = nullptr;
    _stopButton = nullptr;
    _importButton = nullptr;
    if (!_analysing && _analysis) {
        if (!_plan) {
            if (_staging) {
                _stopButton = new ClinicalButton(QStringLiteral("Stop"), ClinicalButtonVariant::secondary,
                                                 [this] { stopStaging(); });
                _stopButton->setIcon(ClinicalIcon::close);
                actions.append(_stopButton);
            }
            _stageButton = new ClinicalButton(QStringLiteral("Stage data"), ClinicalButtonVariant::primary);
            _stageButton->setIcon(ClinicalIcon::taskAlt);
            _stageButton->setBusyLabel(QStringLiteral("Staging data"));
            _stageButton->setBusy(_staging);
            // The button gets its press handler only when staging is possible. That also covers a
            // run in progress, since canStage() is false then.
            if (canStage())
                _stageButton->setOnPressed([this] { stage(); });
            else
                _stageButton->setToolTip(QStringLiteral("Confirm the file interpretation and every mapping, with exactly one "
                                                        "column as the patient name."));
            actions.append(_stageButton);
        } else {
            _importButton = new ClinicalButton(QStringLiteral("Import patients"), ClinicalButtonVariant::primary);
            _importButton->setIcon(ClinicalIcon::person);
            _importButton->setBusyLabel(QStringLiteral("Finalizing import"));
            _importButton->setBusy(_finalising);
            if (!_finalising)
                _importButton->setOnPressed([this] { startImport(); });
            actions.append(_importButton);
        }
    }
    _scaffold->setActions(actions);
}

QWidget* CsvImportPreviewScreen::buildBody()
{
    // These controls belong to the body about to be replaced. Clearing them all here lets other
    // methods test a pointer to learn whether its control is on the page; refreshProgress()
    // depends on that.
    _progressBar = nullptr;
    _panel = nullptr;
    _table = nullptr;
    _summary = nullptr;
    _dateOrderField = nullptr;
    _dateOrderConfirm = nullptr;
    _updateMatchedSwitch = nullptr;
    _retryButton = nullptr;
    _structural.clear();
    if (_analysing) {
        auto* view = new ClinicalStateView(ClinicalStateKind::loading, QStringLiteral("Analyzing this file locally"));
        view->setMessage(QStringLiteral(
            "Checking encoding, separators, headers, and value patterns without uploading patient data."));
        return view;
    }
    // Reached when the analysis failed, as _analysis is filled only on success. "Try again" runs
    // analyze() on the same source.
    if (!_analysis) {
        auto* view = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("Analysis could not finish"));
        view->setMessage(_error.value_or(QStringLiteral("Choose another file and try again.")));
        _retryButton = new ClinicalButton(QStringLiteral("Try again"), ClinicalButtonVariant::primary, [this] { analyze(); });
        view->setPrimaryAction(_retryButton);
        return view;
    }
    return _plan && _review ? buildReviewLayout() : buildMappingLayout();
}

// Requires _error to be set; both callers test it first.
QWidget* CsvImportPreviewScreen::errorBanner() const
{
    return textCard(QStringLiteral("Import paused safely"), *_error, ClinicalCardTone::danger);
}

QWidget* CsvImportPreviewScreen::buildReviewLayout()
{
    QList<QWidget*> parts;
    _summary = new CsvIssueSummary(*_plan, _review->issues);
    parts.append(_summary);
    _updateMatchedSwitch = new ClinicalToggleTile(ClinicalToggleTile::Kind::switchControl,
                                                  QStringLiteral("Update safely matched patients"),
                                                  QStringLiteral("Empty CSV cells never erase existing clinical information."));
    _updateMatchedSwitch->setChecked(_updateMatched);
    // startImport() copies the policy when it begins, so a change during finalizing would have no
    // effect; the switch is locked to show that.
    _updateMatchedSwitch->setEnabled(!_finalising);
    connect(_updateMatchedSwitch, &QAbstractButton::toggled, this, [this](bool on) { _updateMatched = on; });
    auto* policy = new ClinicalSection(QStringLiteral("Update policy"), new ClinicalCard(_updateMatchedSwitch));
    policy->setDescription(QStringLiteral("Choose how safely matched patients should be handled during the final transaction."));
    parts.append(policy);
    parts.append(textCard(QStringLiteral("Atomic import boundary"),
                          QStringLiteral("Import patients commits the approved staging plan in one local transaction. If "
                                         "finalization fails, the transaction rolls back and the encrypted review remains "
                                         "available to retry.")));
    _table = new CsvPreviewTable(_review->rows);
    parts.append(_table);
    auto* column = ShellWidgets::column(parts, 32);
    if (!_error)
        return column;
    return ShellWidgets::column({column, errorBanner()}, 24);
}

QWidget* CsvImportPreviewScreen::buildAnalysisConfirmations()
{
    const CsvAnalysis& a = *_analysis;
    // Null tells the caller to leave the whole section out, since the analysis is sure of all
    // three properties.
    if (!a.encodingNeedsConfirmation && !a.delimiterNeedsConfirmation && !a.headerNeedsConfirmation)
        return nullptr;
    QList<QWidget*> boxes;
    const auto add = [&](const QString& key, const QString& title, bool& state) {
        auto* box = new ClinicalToggleTile(ClinicalToggleTile::Kind::checkbox, title);
        // The state is set before the signal is connected. The other way round, building a ticked
        // box would emit toggled and call rebuild() from within rebuild().
        box->setChecked(state);
        // state refers to one of the page's own flags, not to a local of add, so the connection
        // can keep using it after this function has returned.
        connect(box, &QAbstractButton::toggled, this, [this, &state](bool on) {
            state = on;
            rebuild();  // the phase chip and "Stage data" follow at once; the box goes later
        });
        _structural.insert(key, box);
        boxes.append(box);
    };
    if (a.encodingNeedsConfirmation)
        add(QStringLiteral("encoding"),
            QStringLiteral("Confirm ") + CsvEncodingKindNames::label(a.encoding) + QStringLiteral(" encoding"),
            _encodingConfirmed);
    if (a.delimiterNeedsConfirmation)
        add(QStringLiteral("separator"), QStringLiteral("Confirm ") + CsvDelimiters::label(a.delimiter).toLower() + QStringLiteral(" separator"),
            _separatorConfirmed);
    if (a.headerNeedsConfirmation)
        add(QStringLiteral("header"), QStringLiteral("Confirm the selected header row"), _headerConfirmed);
    auto* card = new ClinicalCard(ShellWidgets::column(boxes, 4));
    card->setTone(ClinicalCardTone::warning);
    card->setTitle(QStringLiteral("Confirmation required"));
    auto* section = new ClinicalSection(QStringLiteral("Confirm file interpretation"), card);
    section->setDescription(
        QStringLiteral("These structural choices are uncertain and must be confirmed before any rows can be staged."));
    return section;
}

QWidget* CsvImportPreviewScreen::buildNormalizationOptions()
{
    auto* country = new ClinicalChoiceField(
        QStringLiteral("Default phone country"),
        {ClinicalChoice{QStringLiteral("IN"), QStringLiteral("India (+91)"), {}, ClinicalIcon::phone},
         ClinicalChoice{QStringLiteral("US"), QStringLiteral("United States (+1)"), {}, ClinicalIcon::phone},
         ClinicalChoice{QStringLiteral("GB"), QStringLiteral("United Kingdom (+44)"), {}, ClinicalIcon::phone}},
        ClinicalChoicePresentation::dropdown);
    country->setHelpText(QStringLiteral("Used only when a phone number has no country calling code."));
    country->setValue(QVariant(_phoneCountry));
    // The field shows what the page has stored. If it reports no value, the stored country stays
    // and is written back, so the field cannot end up empty.
    country->setOnChanged([this, country](std::optional<QVariant> v) {
        if (v)
            _phoneCountry = v->toString();
        country->setValue(QVariant(_phoneCountry));
    });
    _dateOrderField = new ClinicalChoiceField(
        QStringLiteral("Numeric date order"),
        {ClinicalChoice{int(CsvDateOrder::dayMonthYear), QStringLiteral("Day / month / year"), {}, ClinicalIcon::calendarToday},
         ClinicalChoice{int(CsvDateOrder::monthDayYear), QStringLiteral("Month / day / year"), {}, ClinicalIcon::calendarToday},
         ClinicalChoice{int(CsvDateOrder::yearMonthDay), QStringLiteral("Year / month / day"), {}, ClinicalIcon::calendarToday}},
        ClinicalChoicePresentation::dropdown);
    _dateOrderField->setHelpText(QStringLiteral("Controls dates such as 03/04/2026; named months are unaffected."));
    _dateOrderField->setValue(QVariant(int(_dateOrder)));
    ClinicalChoiceField* orderField = _dateOrderField;
    // With day / month / year, 03/04/2026 is 3 April; switching to month / day / year makes it 4
    // March, so the earlier confirmation is withdrawn. Choosing the current order again keeps it.
    _dateOrderField->setOnChanged([this, orderField](std::optional<QVariant> v) {
        // A confirmation is of the order it was given for: another order asks again.
        if (v && CsvDateOrder(v->toInt()) != _dateOrder) {
            _dateOrder = CsvDateOrder(v->toInt());
            _dateOrderConfirmed = false;
            if (_dateOrderConfirm)
                _dateOrderConfirm->setChecked(false);
        }
        orderField->setValue(QVariant(int(_dateOrder)));
    });
    _dateOrderConfirm = new ClinicalToggleTile(
        ClinicalToggleTile::Kind::checkbox, QStringLiteral("I confirm this numeric date order"),
        QStringLiteral("Required before staging because the same number can represent different dates."));
    _dateOrderConfirm->setChecked(_dateOrderConfirmed);
    connect(_dateOrderConfirm, &QAbstractButton::toggled, this, [this](bool on) { _dateOrderConfirmed = on; });
    auto* choices = new ClinicalAdaptiveRow(country, _dateOrderField, 720);
    choices->setStretch(1, 1);
    choices->setSpacing(24, 24);
    choices->setTrailAlignment(Qt::AlignLeft | Qt::AlignTop, Qt::AlignLeft);
    auto* card = new ClinicalCard(ShellWidgets::column({choices, _dateOrderConfirm}, 16));
    auto* regional = new ClinicalSection(QStringLiteral("Regional interpretation"), card);
    regional->setDescription(QStringLiteral("Set the defaults used to normalize incomplete phone numbers and numeric dates."));
    return regional;
}

QWidget* CsvImportPreviewScreen::buildMappingLayout()
{
    const CsvAnalysis& a = *_analysis;
    QList<QWidget*> parts;
    auto* facts = ClinicalWrapLayout::hostOf({fact(QStringLiteral("Encoding"), CsvEncodingKindNames::label(a.encoding)),
                                              fact(QStringLiteral("Separator"), CsvDelimiters::label(a.delimiter)),
                                              fact(QStringLiteral("Columns"), QString::number(a.columnCount)),
                                              fact(QStringLiteral("Line endings"), a.lineEnding)},
                                             24, 16);
    auto* summary = new ClinicalCard(facts);
    summary->setTone(ClinicalCardTone::info);
    summary->setTitle(QStringLiteral("File interpretation"));
    parts.append(summary);
    // The section appears only when something is uncertain. It depends on the analysis and not on
    // the ticks, so a ticked box stays on the page and can be unticked.
    if (QWidget* confirmations = buildAnalysisConfirmations())
        parts.append(confirmations);
    QSet<int> notes;
    for (auto it = _notesColumns.begin(); it != _notesColumns.end(); ++it)
        notes.insert(it.key());
    _panel = new CsvMappingPanel(
        a.proposals, _mappings, notes,
        [this](int index, std::optional<CsvColumnMapping> m) {
            // The panel that reported is replaced: rebuild once the press has returned.
            QMetaObject::invokeMethod(this, [this, index, m] { changeMapping(index, m); }, Qt::QueuedConnection);
        },
        [this](int index, bool append) {
            QMetaObject::invokeMethod(this, [this, index, append] { changeAppendToNotes(index, append); },
                                      Qt::QueuedConnection);
        });
    parts.append(_panel);
    parts.append(buildNormalizationOptions());
    // The card appears with the first report and stays after a stop or a failure. stage() clears
    // _progress when a new run begins.
    if (_progress) {
        _progressBar = new ClinicalProgress(_progress->message, _progress->fraction());
        auto* card = new ClinicalCard(_progressBar);
        card->setTone(ClinicalCardTone::info);
        card->setTitle(QStringLiteral("Staging progress"));
        parts.append(card);
        // Fills in the row counts, which the constructor call does not take. _progressBar is
        // already set, so this call does not lead back into rebuild().
        refreshProgress();
    }
    parts.append(_staging ? textCard(QStringLiteral("Cancellable staging in progress"),
                                     QStringLiteral("Staging is validating an encrypted local review copy. You can stop now; "
                                                    "production patient records have not changed."))
                          : textCard(QStringLiteral("Safe staging boundary"),
                                     QStringLiteral("Stage data creates and validates an encrypted local review copy. "
                                                    "Production patient records change only after you approve the import "
                                                    "plan.")));
    auto* column = ShellWidgets::column(parts, 32);
    if (!_error)
        return column;
    return ShellWidgets::column({column, errorBanner()}, 24);
}

// The first report of a run finds no bar and rebuilds the page, which creates one. Later reports
// update that bar in place, so frequent progress does not replace the controls the user may be
// working with.
void CsvImportPreviewScreen::refreshProgress()
{
    if (!_progress)
        return;
    if (!_progressBar) {
        rebuild();
        return;
    }
    _progressBar->setLabel(_progress->message);
    _progressBar->setValue(_progress->fraction());
    // With 120 rows checked, 115 accepted and 5 for review this reads "120 rows checked · 115
    // accepted · 5 need review".
    _progressBar->setDetail(QString::number(_progress->rowsChecked) + QStringLiteral(" rows checked · ")
                            + QString::number(_progress->acceptedRows) + QStringLiteral(" accepted · ")
                            + QString::number(_progress->reviewRows) + QStringLiteral(" need review"));
}
