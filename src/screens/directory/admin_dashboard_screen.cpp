/*
 * Runs the patient directory page: searching, listing, registering, importing and exporting.
 * Search text, bus events and returning pages lead to loadPatients(), which allows one read at a
 * time and hands its answer to refresh(), where the state flags select the view. The page belongs
 * to the database binding found at construction; once that changes, discardChangedBinding() makes
 * it stale and actions stop. Load generations weed out late answers, and the shared _shown flag
 * tells a running export that the page has gone. Patient cards are reused between answers and
 * filled in small batches.
 */
#include "screens/directory/admin_dashboard_screen.h"

#include "services/clinic_users/clinic_user_store.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/csv_import/csv_import_completion_action.h"
#include "screens/csv_import/csv_import_preview_screen.h"
#include "screens/directory/patient_directory_card.h"
#include "services/app_event_bus.h"
#include "services/csv_import/csv_import_coordinator.h"
#include "services/csv_import/file_csv_byte_source.h"
#include "services/patients/patient_csv_export.h"
#include "services/perf/cooperative_pacer.h"
#include "services/security/privileged_action_denied.h"
#include "services/security/privileged_action_guard.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_icon_button.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include <unistd.h>

namespace {

// Registered once, on first use. Qt hands out a number that no other registered event type in the
// process has, so event() can recognise its own event by it.
QEvent::Type retireEventType()
{
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

const QString kPrefix = QStringLiteral("[PatientDirectory] ");

// Reads a field whose stored type may vary: null gives an empty string, text is returned
// untrimmed, and a whole number is written in decimal, so a patient number held as the integer 42
// reads "42".
QString textOf(const JsonObject& row, const QString& key)
{
    const JsonValue& value = row.value(key);
    if (value.isNull())
        return QString();
    if (value.isString())
        return value.toString();
    if (value.isInteger())
        return QString::number(value.toInteger());
    return value.toString();
}

// What the export's worker hands back to the directory.
struct ExportOutcome {
    enum class Kind { noPatients, saved, cancelled, saveFailed, denied, failed };
    // Starts as failed, so an outcome that nobody filled in is not reported as a success.
    Kind kind = Kind::failed;
    QString text;  // the saved path, the save's message, the denial code or the error's type
};

// The file's bytes handed to the system in one write. Its flush to disk is the save's: the
// atomic save syncs the new file before its rename and the folder after it.
void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // Truncate drops what the path held before, so a shorter export leaves no tail of an older
    // file. Unbuffered passes the bytes on without Qt's own buffer, which lets the check on
    // write() below see a short write at once.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        throw StateError(QStringLiteral("patient_export_open_failed"));
    if (file.write(bytes) != bytes.size())
        throw StateError(QStringLiteral("patient_export_write_failed"));
    file.close();
    // Closing can report an error of its own, so the file is accepted only after this check too.
    if (file.error() != QFileDevice::NoError)
        throw StateError(QStringLiteral("patient_export_write_failed"));
}

// How many cards of the list, from its top, the page's view shows (at most `most`): the room
// below the top of the list's place (`place`, where the list or a state view stands), clipped
// by the views of the scroll areas around it and the window, over the least height a card can
// have and the space between two. All `most` while the place is not in a window. The widgets
// between the place and a view are left out: while a state view stands in the list's place they
// are sized to that view, and they grow to the list once it is shown.
int cardsInView(QWidget* place, int shortest, int spacing, int most)
{
    QWidget* window = place ? place->window() : nullptr;
    if (!window || window == place || shortest <= 0)
        return most;
    const QPoint top = place->mapTo(window, QPoint(0, 0));
    QRect visible(QPoint(0, 0), window->size());
    for (QWidget* w = place->parentWidget(); w && w != window; w = w->parentWidget()) {
        const auto* area = qobject_cast<const QAbstractScrollArea*>(w->parentWidget());
        // Only a widget that is its scroll area's viewport clips what can be seen. Other ancestors
        // are passed over, and nested scroll areas narrow the rectangle one after the other.
        if (area && area->viewport() == w)
            visible &= QRect(w->mapTo(window, QPoint(0, 0)), w->size());
    }
    // QRect::bottom() is the last row inside the rectangle, hence the 1: a view from 0 with height
    // 600 has bottom 599 and ends at 600.
    const int below = visible.bottom() + 1 - top.y();
    if (below <= 0)
        return 1;
    // Rounds up so that a partly visible card counts. With a shortest height of 72 and spacing 8
    // the pitch is 80, and 500 pixels of room give (500 + 79) / 80 = 7 cards, the last one cut
    // off.
    const int pitch = shortest + std::max(0, spacing);
    return std::clamp((below + pitch - 1) / pitch, 1, most);
}

}  // namespace

const QString AdminDashboardScreen::kOnlyDoctorExports = QStringLiteral("Only a doctor can export patient records.");

// Turns a denial code into a sentence for the user. Presence denials are asked for first because
// their text is a phrase that has to be fitted in after "because"; a code that matches nothing is
// shown as it is, so it can still be reported.
QString AdminDashboardScreen::privilegedDenialMessage(const QString& code)
{
    if (const std::optional<QString> presence = describePresenceDenial(code))
        return QStringLiteral("The export did not run because ") + *presence + QStringLiteral(". Nothing was exported.");
    if (code == QLatin1String("administrator_required"))
        return QStringLiteral("Only a clinic administrator can export patient records.");
    if (code == QLatin1String(PrivilegedActionGuard::kDoctorRequired))
        return kOnlyDoctorExports;
    if (code == QLatin1String("registry_unavailable"))
        return QStringLiteral("The clinic registry could not be reached, so this export was not authorized. Check the "
                              "connection and try again.");
    if (code == QLatin1String("authorization_changed"))
        return QStringLiteral("This device's authorization changed while the export was being prepared. Reopen this "
                              "screen and try again.");
    return QStringLiteral("This export was not authorized (") + code + QStringLiteral(").");
}

AdminDashboardScreen::AdminDashboardScreen(Options options, QWidget* parent)
    : QWidget(parent), _options(std::move(options))
{
    setObjectName(QStringLiteral("patient-directory"));
    const PatientDirectoryEnvironment& env = _options.env;
    // Taken before the first read, since later checks compare the binding in force with this one.
    // Without a binding function the page counts as not current and goes stale at its first load.
    if (env.binding)
        _openingBinding = env.binding();
    _debounce.setSingleShot(true);
    _debounce.setInterval(kDebounceMs);
    // Reads _debounceQuery when the timer fires, so a burst of keystrokes leads to one load for
    // the last text entered.
    connect(&_debounce, &QTimer::timeout, this, [this] { loadPatients(_debounceQuery); });
    _fill.setSingleShot(true);
    _fill.setInterval(kFillIntervalMs);
    // The timer is single-shot and starts itself again while patients are left, so the event loop
    // gets a turn between two batches. It ends once the list is full or _fillList has been
    // cleared.
    connect(&_fill, &QTimer::timeout, this, [this] {
        fillCards(kChunkCards);
        if (_fillList && _filled < _patients.size())
            _fill.start();
    });
    _eventRefresh.setSingleShot(true);
    _eventRefresh.setInterval(kEventMergeMs);
    // Uses the query in force when the timer fires, not the one at the time of the event.
    connect(&_eventRefresh, &QTimer::timeout, this, [this] { loadPatients(_currentQuery); });

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    _field = ClinicalTextField::search(QStringLiteral("Search patients"), QStringLiteral("Name, phone, or patient ID"),
                                       [this](const QString& text) { handleSearchChanged(text); });
    _field->setObjectName(QStringLiteral("directory-search"));
    _field->setIcon(ClinicalIcon::search);
    _field->setEnableSuggestions(false);
    _field->setAutocorrect(false);
    _field->setAccessibleName(QStringLiteral("Search patients"));
    if (QWidget* editor = _field->editor())
        editor->setAccessibleName(QStringLiteral("Search patients"));
    column->addWidget(_field);
    _area = new QWidget;
    _area->setObjectName(QStringLiteral("directory-content"));
    _areaLayout = new QVBoxLayout(_area);
    _areaLayout->setContentsMargins(0, 0, 0, 24);
    _areaLayout->setSpacing(0);
    column->addWidget(_area, 1);
    column->addStretch(0);
    // The body and the content area grow and shrink with what they hold: what they show
    // already stays where it is, so an answer repaints the list, not the whole page.
    for (QWidget* box : {body, _area})
        ClinicalScaffold::keepContentsInPlace(box);

    auto* header = new ClinicalPageHeader(QStringLiteral("Patients"));
    header->setEyebrow(QStringLiteral("Patient directory"));
    header->setSubtitle(QStringLiteral("Find a patient record, register someone new, or bring records in from CSV."));
    _chip = new ClinicalStatusChip(QStringLiteral("Loading patients"));
    _chip->setObjectName(QStringLiteral("directory-status"));
    header->setStatus(_chip);
    _add = new ClinicalButton(QStringLiteral("Add patient"), ClinicalButtonVariant::primary, [this] { addPatient(); });
    _add->setObjectName(QStringLiteral("directory-add"));
    _add->setIcon(ClinicalIcon::add);
    _import = new ClinicalButton(QStringLiteral("Import CSV"), ClinicalButtonVariant::secondary, [this] { startImport(); });
    _import->setObjectName(QStringLiteral("directory-import"));
    _import->setIcon(ClinicalIcon::inboxOutline);
    _menu = new ClinicalIconButton(ClinicalIcon::moreVert, QStringLiteral("More patient actions"), [this] { showMenu(); });
    _menu->setObjectName(QStringLiteral("directory-menu"));
    _menu->setAccessibleName(QStringLiteral("More patient actions"));
    header->setActions({_add, _import, _menu});

    _page = new ClinicalScaffold(body);
    _page->setHeader(header);
    _page->setMaxContentWidth(1080);
    _page->setShowBackControl(true);
    // The loading view fits the page and the list overflows it: with the bar kept, an answer
    // repaints the list alone instead of the page moved by the bar's width.
    _page->setScrollBarAlwaysShown(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_page);

    // Tab follows reading order: the header's actions, then the search, then the list.
    setTabOrder(_add, _import);
    setTabOrder(_import, _menu);
    // The editor may be null, and then the order ends at the menu button.
    if (QWidget* editor = _field->editor())
        setTabOrder(_menu, editor);

    loadPatients(QString());
    subscribeToPatients();
    refresh();
}

AdminDashboardScreen::~AdminDashboardScreen()
{
    // The export's worker holds its own reference to this flag, so the flag outlives the page, and
    // the worker's next currency check then fails.
    _shown->store(false);
    _debounce.stop();
    _eventRefresh.stop();
    _bindingEvents.cancel();
    _patientEvents.cancel();
}

bool AdminDashboardScreen::event(QEvent* event)
{
    if (event->type() != retireEventType())
        return QWidget::event(event);
    // Delivered after the window's paint (posted below its priority).
    _retirePosted = false;
    // The list is emptied before the loop, and the posted mark is cleared above, so a view retired
    // from here on gets an event of its own. A view that was destroyed in the meantime is null and
    // skipped.
    for (const QPointer<QWidget>& view : std::exchange(_retired, {}))
        if (view)
            view->deleteLater();
    return true;
}

void AdminDashboardScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (_focusedOnce)
        return;
    // Focus goes to the search field on the first show only; coming back from another page leaves
    // it where it was. The zero timer puts the focus off until this show event has been handled,
    // and the page may be hidden again by then.
    _focusedOnce = true;
    QPointer<AdminDashboardScreen> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self && self->isVisible())
            if (QWidget* editor = self->_field->editor())
                editor->setFocus(Qt::OtherFocusReason);
    });
}

// Tells whether the page may still act on its data. Staleness is tested first and is lasting: a
// binding that later equals the opening one again does not revive the page. A rebinding in
// progress counts as a change too, even while the old binding is still reported.
bool AdminDashboardScreen::isDirectoryBindingCurrent() const
{
    if (_stale)
        return false;
    const PatientDirectoryEnvironment& env = _options.env;
    if (env.rebinding && env.rebinding())
        return false;
    if (!env.binding)
        return false;
    // A directory opened while no database is open stays bound to that: its reads fail, and it
    // offers "Try again", until a database is put in place.
    return env.binding() == _openingBinding;
}

// The gate for user actions. Beyond answering no, it moves a page whose binding has changed into
// its stale view, so the user sees why the press did nothing.
bool AdminDashboardScreen::ensureDirectoryActionCurrent()
{
    if (!_shown->load())
        return false;
    if (isDirectoryBindingCurrent())
        return true;
    discardChangedBinding();
    return false;
}

void AdminDashboardScreen::discardChangedBinding()
{
    // The bus event and a failed currency check can both lead here for one change; the second call
    // has no effect.
    if (_stale)
        return;
    _debounce.stop();
    _eventRefresh.stop();
    _queuedQuery.reset();
    // A read still running was made for the old binding. With the generation moved on, its answer
    // no longer matches and is not put into _patients.
    ++_loadGeneration;
    _patients.clear();
    _loading = false;
    _loadFailed = false;
    _stale = true;
    DebugLog::print(kPrefix, QStringLiteral("binding changed; reopen required"));
    refresh();
}

// Without a bus the page still works: it then notices a changed binding at the next action or
// load, and other patient changes at the next reload.
void AdminDashboardScreen::subscribeToPatients()
{
    AppEventBus* bus = _options.env.bus;
    if (!bus)
        return;
    _bindingEvents = bus->on(
        QStringLiteral("local_db_binding_changed"), [this](const JsonObject&) { discardChangedBinding(); }, this);
    _patientEvents = bus->onAny(
        {QStringLiteral("patient_updated"), QStringLiteral("patient_created"), QStringLiteral("file_downloaded")},
        [this](const AppEvent&) {
            // Events that arrive while the timer runs are merged into the pending reload. The
            // timer is not restarted, so a steady stream of events cannot put the reload off for
            // ever.
            if (_stale || _eventRefresh.isActive())
                return;
            _eventRefresh.start();
        },
        this);
}

// Takes down the old results at once and leaves the read to the debounce timer. Text is compared
// after trimming and lower-casing, so going from "ab" to "AB " starts nothing.
void AdminDashboardScreen::handleSearchChanged(const QString& text)
{
    if (_stale)
        return;
    const QString query = TextUtils::trim(text).toLower();
    if (query == _currentQuery)
        return;
    // Makes the answer of a read already running outdated now, not only when the timer fires;
    // otherwise results of the former text could appear under the new one.
    ++_loadGeneration;
    _queuedQuery.reset();
    _currentQuery = query;
    _patients.clear();
    _loading = true;
    _loadFailed = false;
    refresh();
    _debounce.stop();
    _debounceQuery = query;
    _debounce.start();
}

// Starts a read, or queues it while another runs. The queue holds one query, so the latest wins:
// if A runs as generation 5 and B and C are asked for, C replaces B, A returns with 5 against 7
// and is dropped, and C then starts as 8. The flag _loading is not set here, so a reload for an
// unchanged search leaves the list on display.
void AdminDashboardScreen::loadPatients(const QString& query)
{
    if (!_shown->load() || _stale)
        return;
    if (!isDirectoryBindingCurrent()) {
        discardChangedBinding();
        return;
    }
    const int generation = ++_loadGeneration;
    if (_loadInFlight) {
        _queuedQuery = query;
        return;
    }
    _loadInFlight = true;
    // A copy of the function goes into the read, which therefore does not touch the page's
    // members.
    auto read = _options.env.readDirectory;
    const QString trimmed = TextUtils::trim(query);
    UiTask::run(
        this,
        [read, trimmed]() -> QList<JsonObject> {
            if (!read)
                throw StateError(QStringLiteral("patient_directory_database_unavailable"));
            return read(trimmed);
        },
        [this, generation, query](UiTask::Outcome<QList<JsonObject>> outcome) {
            // An answer is used only if no newer load was asked for, the search text is the same
            // and the binding still holds. The generation alone would miss a binding that changed
            // without a bus event.
            const bool keep = generation == _loadGeneration && query == _currentQuery && isDirectoryBindingCurrent();
            if (!outcome.ok())
                DebugLog::print(kPrefix, QStringLiteral("Patient directory load failed (")
                                             + HalvyraError::typeNameOf(outcome.failure) + u')');
            if (keep) {
                if (outcome.ok())
                    _patients = std::move(*outcome.value);
                _loading = false;
                _loadFailed = !outcome.ok();
                refresh();
            } else if (!_stale && !isDirectoryBindingCurrent()) {
                discardChangedBinding();
            }
            // Cleared before the next load is started below, which would otherwise only queue
            // itself again. It also precedes the signal, so that a directly connected listener
            // finds the read ended.
            _loadInFlight = false;
            const std::optional<QString> next = _queuedQuery;
            _queuedQuery.reset();
            Q_EMIT loadFinished();
            // A queued query that no longer equals the search text is dropped.
            if (next && !_stale && *next == _currentQuery)
                loadPatients(*next);
        });
}

void AdminDashboardScreen::openPatient(const QString& patientNumber)
{
    // A row without a number has nothing to open by, so it is refused here as well as in
    // fillPatientCard(), which gives such a card no tap handler.
    if (!ensureDirectoryActionCurrent() || patientNumber.isEmpty())
        return;
    if (_options.openPatient)
        _options.openPatient(this, patientNumber);
}

void AdminDashboardScreen::addPatient()
{
    if (!ensureDirectoryActionCurrent() || !_options.registrationScreen)
        return;
    ClinicalNavigator* nav = ClinicalNavigator::of(this);
    QWidget* page = _options.registrationScreen();
    if (!nav || !page) {
        // The page has been made but not handed to a navigator, so it is still owned here.
        // Deleting null is harmless when it was the page that was missing.
        delete page;
        return;
    }
    QPointer<AdminDashboardScreen> self(this);
    // The result of the page is ignored and the list is reloaded either way. A page that went
    // stale meanwhile is left alone.
    nav->push(page, [self](std::optional<QVariant>) {
        if (self && self->isDirectoryBindingCurrent())
            self->loadPatients(self->_currentQuery);
    });
}

void AdminDashboardScreen::startImport()
{
    if (!ensureDirectoryActionCurrent())
        return;
    importCsv();
}

// Asks for the file only. importFile() checks the binding again, because it may have changed while
// the picker was open.
void AdminDashboardScreen::importCsv()
{
    if (!_options.env.pickImportFile)
        return;
    const QString chosen = _options.env.pickImportFile(this);
    if (chosen.isEmpty())
        return;
    importFile(chosen);
}

// Checks the file, creates the import's coordinator and pushes the preview page. The checks run
// from cheap to costly, and each failure is shown to the user and ends the attempt before anything
// is pushed.
void AdminDashboardScreen::importFile(const QString& chosenPath)
{
    if (!ensureDirectoryActionCurrent())
        return;
    const QString path = TextUtils::trim(chosenPath);
    if (path.isEmpty()) {
        showSnack(QStringLiteral("Halvyra could not access the selected file."), true);
        return;
    }
    const QFileInfo info(path);
    // Also false for a folder and for a path that does not exist, so both get this message.
    if (!info.isFile()) {
        showSnack(QStringLiteral("Please select a regular CSV file."), true);
        return;
    }
    // A file of exactly the maximum size passes.
    if (info.size() > kMaximumImportBytes) {
        showSnack(QStringLiteral("CSV file is too large. Maximum size is 25 MB."), true);
        return;
    }
    ClinicalNavigator* nav = ClinicalNavigator::of(this);
    if (!nav)
        return;
    // A file that is there but cannot be opened (access refused, gone since it was looked at)
    // is said so before the import starts, rather than inside its review.
    {
        // The probe lives in its own block, so its destructor closes the file before the import
        // opens a source on it.
        QFile probe(info.absoluteFilePath());
        if (!probe.open(QIODevice::ReadOnly)) {
            DebugLog::print(kPrefix, QStringLiteral("CSV import file access failed: csv_file_open_failed (")
                                         + QString::number(int(probe.error())) + u')');
            showSnack(QStringLiteral("That CSV file could not be read. Check that it still exists and is not open in "
                                     "another application."),
                      true);
            return;
        }
    }
    std::shared_ptr<CsvImportCoordinator> coordinator;
    // A missing factory and a factory that answers null throw the same error as a real failure
    // would, so one handler covers the three. The preview has not been created at this point,
    // which is why the message can say that no records were changed.
    try {
        if (!_options.env.createImportCoordinator)
            throw StateError(QStringLiteral("csv_import_unavailable"));
        coordinator = _options.env.createImportCoordinator();
        if (!coordinator)
            throw StateError(QStringLiteral("csv_import_unavailable"));
    } catch (...) {
        const QString type = HalvyraError::typeNameOf(std::current_exception());
        DebugLog::print(kPrefix, QStringLiteral("CSV import failed: ") + type);
        showSnack(QStringLiteral("Import failed (") + type + QStringLiteral("). No patient records were changed."), true);
        return;
    }
    auto source = std::make_shared<FileCsvByteSource>(info.absoluteFilePath(), info.fileName(), info.size());
    auto* preview = new CsvImportPreviewScreen(source, coordinator);
    QPointer<AdminDashboardScreen> self(this);
    nav->push(preview, [self](std::optional<QVariant> value) {
        if (!self)
            return;
        // Closing the page without a value counts as finished; only the explicit choice of another
        // file brings the picker back.
        const bool another =
            value && CsvImportCompletionAction(value->toInt()) == CsvImportCompletionAction::importAnotherFile;
        // Reloads whatever the result was, since the import may have written patients. It comes
        // before importAfterReload(), which looks at _loadInFlight to know whether there is a read
        // to wait for.
        self->loadPatients(self->_currentQuery);
        if (another && !self->_stale)
            self->importAfterReload();
    });
}

void AdminDashboardScreen::importAfterReload()
{
    // The picker opens again once the list shows what the import wrote: after the reads in
    // flight and queued have ended (queued, so that a queued read has started by then), and
    // after the closing page has gone.
    if (_loadInFlight) {
        // The handler needs the connection in order to end it, but the connection exists only once
        // connect() has returned. The shared holder is filled by then, and the handler disconnects
        // itself on its first run.
        auto once = std::make_shared<QMetaObject::Connection>();
        *once = connect(
            this, &AdminDashboardScreen::loadFinished, this,
            [this, once] {
                disconnect(*once);
                if (!_stale)
                    importAfterReload();
            },
            Qt::QueuedConnection);
        // The handler comes back to this method, so if a queued read has started by then it waits
        // for that one too.
        return;
    }
    QPointer<AdminDashboardScreen> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self && self->ensureDirectoryActionCurrent())
                self->importCsv();
        },
        Qt::QueuedConnection);
}

QString AdminDashboardScreen::menuLabel(DirectoryAction action) const
{
    switch (action) {
    case DirectoryAction::exportCsv:
        return _exporting ? QStringLiteral("Export CSV in progress") : QStringLiteral("Export CSV");
    case DirectoryAction::fiveStar:
        return QStringLiteral("Five-star patients");
    case DirectoryAction::birthdays:
        return QStringLiteral("Today's birthdays");
    }
    return QString();
}

void AdminDashboardScreen::showMenu()
{
    if (!ensureDirectoryActionCurrent())
        return;
    QList<ClinicalSheetAction> actions;
    // A role that may not export sees the entry disabled with the reason; the guard refuses it
    // for that role in any case.
    const bool mayExport = !_options.env.mayExportRecords || _options.env.mayExportRecords();
    // Where no role check is provided the entry counts as permitted here. It is also disabled
    // while an export runs, with the label as the explanation instead of the doctor-only text.
    actions.append({int(DirectoryAction::exportCsv), menuLabel(DirectoryAction::exportCsv),
                    mayExport ? QString() : kOnlyDoctorExports, ClinicalIcon::save, ClinicalStatusTone::neutral,
                    !_exporting && mayExport});
    actions.append({int(DirectoryAction::fiveStar), menuLabel(DirectoryAction::fiveStar), QString(), ClinicalIcon::taskAlt,
                    ClinicalStatusTone::neutral});
    actions.append({int(DirectoryAction::birthdays), menuLabel(DirectoryAction::birthdays), QString(),
                    ClinicalIcon::calendarToday, ClinicalStatusTone::neutral});
    QPointer<AdminDashboardScreen> self(this);
    showClinicalActionSheet(this, QStringLiteral("More patient actions"), QString(), actions,
                            [self](std::optional<QVariant> value) {
                                // Dismissing the sheet gives no value and does nothing. A choice
                                // goes through handleMoreAction(), which checks the binding again
                                // because the sheet may have been open for some time.
                                if (self && value)
                                    self->handleMoreAction(DirectoryAction(value->toInt()));
                            });
}

void AdminDashboardScreen::handleMoreAction(DirectoryAction action)
{
    if (!ensureDirectoryActionCurrent())
        return;
    switch (action) {
    case DirectoryAction::exportCsv:
        exportCsv();
        return;
    case DirectoryAction::fiveStar:
        if (_options.openList)
            _options.openList(QStringLiteral("five-star"));
        return;
    case DirectoryAction::birthdays:
        if (_options.openList)
            _options.openList(QStringLiteral("birthdays"));
        return;
    }
}

// Exports the patients in a task and reports the outcome on the page. The order inside matters:
// build the bytes, obtain a grant for their digest, let the user choose a path, use up the grant,
// then write. Currency is checked between these steps, so a changed binding or a closed page stops
// the export at the next check.
void AdminDashboardScreen::exportCsv()
{
    if (!_shown->load() || _exporting)
        return;
    // Blocks a second export until the completion handler clears it.
    _exporting = true;
    // Only the menu's item changes (it reads its label when it opens): the list is not rebuilt.
    refreshHeader();
    const PatientDirectoryEnvironment env = _options.env;
    const std::shared_ptr<std::atomic<bool>> shown = _shown;
    // Evaluated here, because it reads members of the page that the task must not touch. The
    // binding captured next becomes the reference for later checks, so without this answer a page
    // opened on an older binding would pass them.
    const bool currentAtStart = isDirectoryBindingCurrent();
    const PatientDirectoryEnvironment::Binding captured = env.binding ? env.binding() : PatientDirectoryEnvironment::Binding{};
    UiTask::run(
        this,
        [env, shown, currentAtStart, captured]() -> ExportOutcome {
            const auto isCurrent = [env, shown, captured] {
                // A zero handle is refused outright: two equal bindings without a database would
                // otherwise compare as current.
                if (!shown->load() || captured.handle == 0)
                    return false;
                if (env.rebinding && env.rebinding())
                    return false;
                return env.binding && env.binding() == captured;
            };
            const auto requireCurrent = [isCurrent] {
                if (!isCurrent())
                    throw PrivilegedActionDenied(QStringLiteral("authorization_changed"));
            };
            try {
                if (!currentAtStart)
                    throw PrivilegedActionDenied(QStringLiteral("authorization_changed"));
                // The functions are tested before the build, so an export that could not be
                // finished does not read the patients first.
                if (!env.streamAllPatients || !env.authorizeExport || !env.consumeExport || !env.saveViaPath)
                    throw StateError(QStringLiteral("patient_export_unavailable"));
                CooperativePacer pacer;
                PatientCsvExport::Built built = PatientCsvExport::build(env.streamAllPatients, requireCurrent, pacer);
                requireCurrent();
                if (built.patients == 0)
                    return {ExportOutcome::Kind::noPatients, QString()};
                // The digest is taken out before the record is cleared, and the bytes are moved
                // rather than copied, so a large export is not held twice.
                const QByteArray digest = built.record.digest;
                const QByteArray bytes = std::move(built.record.bytes);
                built = {};
                // The grant is asked for with the digest of the finished bytes, and the same
                // digest is presented when it is used up below. The bytes must therefore not
                // change after this line.
                const PrivilegedActionGrant grant = env.authorizeExport(digest);
                requireCurrent();
                const ClinicalFileSaveResult result = env.saveViaPath(
                    QStringLiteral("Save Complete CSV Export"), QStringLiteral("patients_complete_export.csv"),
                    [&](const QString& path) {
                        // Checked again because the file dialog may have been open for a long
                        // time.
                        requireCurrent();
                        // Comes before the write, so if the grant is refused with an exception,
                        // writeAll() is not reached and no patient data goes to the path.
                        env.consumeExport(grant, digest);
                        writeAll(path, bytes);
                        requireCurrent();
                    },
                    {QStringLiteral("csv")}, isCurrent);
                switch (result.status()) {
                case ClinicalFileSaveStatus::cancelled:
                    return {ExportOutcome::Kind::cancelled, QString()};
                case ClinicalFileSaveStatus::saved:
                    return {ExportOutcome::Kind::saved, result.path().value_or(QString())};
                case ClinicalFileSaveStatus::failed:
                    break;
                }
                return {ExportOutcome::Kind::saveFailed, result.message().value_or(QString())};
            } catch (const PrivilegedActionDenied& denied) {
                return {ExportOutcome::Kind::denied, denied.denialCode()};
            } catch (...) {
                // A database that was exchanged midway can surface as some other error. If the
                // binding no longer holds, that is reported as the cause instead of the error's
                // type.
                if (!isCurrent())
                    return {ExportOutcome::Kind::denied, QStringLiteral("authorization_changed")};
                return {ExportOutcome::Kind::failed, HalvyraError::typeNameOf(std::current_exception())};
            }
        },
        [this](UiTask::Outcome<ExportOutcome> outcome) {
            // A failure that escaped the task itself is turned into the same outcome type, so the
            // switch below handles both.
            const ExportOutcome result =
                outcome.ok() ? *outcome.value
                             : ExportOutcome{ExportOutcome::Kind::failed, HalvyraError::typeNameOf(outcome.failure)};
            QString message;
            // Only a completed save clears this. A cancelled save leaves the message empty, so no
            // snackbar appears, but exportFinished is still emitted, with an empty text.
            bool error = true;
            switch (result.kind) {
            case ExportOutcome::Kind::noPatients:
                message = QStringLiteral("No patients to export");
                break;
            case ExportOutcome::Kind::cancelled:
                break;
            case ExportOutcome::Kind::saved:
                message = QStringLiteral("CSV saved successfully to ") + result.text;
                error = false;
                break;
            case ExportOutcome::Kind::saveFailed:
                message = result.text;
                break;
            case ExportOutcome::Kind::denied:
                DebugLog::print(kPrefix, QStringLiteral("Export denied: ") + result.text);
                message = privilegedDenialMessage(result.text);
                break;
            case ExportOutcome::Kind::failed:
                DebugLog::print(kPrefix, QStringLiteral("Export failed (") + result.text + u')');
                message = QStringLiteral("Export failed (") + result.text + QStringLiteral("). Please try again.");
                break;
            }
            if (!message.isEmpty())
                showSnack(message, error);
            // Cleared before the signal, so a listener may start another export straight away.
            _exporting = false;
            refreshHeader();
            Q_EMIT exportFinished(message);
        });
}

void AdminDashboardScreen::showSnack(const QString& message, bool isError)
{
    if (!_shown->load())
        return;
    ClinicalSnackbar::show(this, message, isError ? ClinicalStatusTone::danger : ClinicalStatusTone::success);
}

// Puts one view into the content area and takes down the one before it. The patient list is hidden
// and kept for reuse, while state views are retired, since refresh() makes a new one each time.
void AdminDashboardScreen::showState(QWidget* view, const QString& state)
{
    // A batch fill must not go on behind a state view. refresh() sets _fillList to the list before
    // it calls this, so showing the list leaves the fill running.
    if (view != _fillList) {
        _fill.stop();
        _fillList = nullptr;
    }
    _shownState = state;
    if (_areaContent && _areaContent.data() != view) {
        if (_areaContent.data() == _list.data()) {
            // Kept, with its cards, for the next answer. The list it showed is gone: the cards
            // past those the view can show are put away now, not when the next answer comes,
            // which then shows the cards in view and nothing else.
            _list->hide();
            for (size_t i = size_t(listCardsInView()); i < _cards.size(); ++i)
                _cards[i]->hide();
        } else {
            // A button of the view being replaced may be what asked for the change: the view
            // is let go later, after the paint that shows what replaces it.
            retireAfterPaint(_areaContent);
        }
    }
    _areaContent = view;
    // The kept list is still in the layout from its earlier showing and must not be added twice.
    if (_areaLayout->indexOf(view) < 0)
        _areaLayout->addWidget(view);
    view->show();
}

void AdminDashboardScreen::retireAfterPaint(QWidget* widget)
{
    widget->hide();
    _retired.append(widget);
    // One posted event serves all views retired before it arrives, so removing forty cards posts a
    // single event.
    if (!_retirePosted) {
        _retirePosted = true;
        QCoreApplication::postEvent(this, new QEvent(retireEventType()), Qt::LowEventPriority - 1);
    }
}

// Measures from _area rather than from the list, which may be hidden or not yet placed. The answer
// lies between 1 and kHeadCards.
int AdminDashboardScreen::listCardsInView() const
{
    const auto* rows = static_cast<const QVBoxLayout*>(_list->layout());
    return cardsInView(_area, PatientDirectoryCard::shortestHeight(_list), rows->spacing(), kHeadCards);
}

PatientDirectoryCard* AdminDashboardScreen::makePatientCard()
{
    auto* card = new PatientDirectoryCard;
    card->setObjectName(QStringLiteral("patient-card"));
    return card;
}

// Writes one database row into a card that may have shown another patient before, so what depends
// on the patient is set again, including the tap handler and the spoken label. Blank names and
// phones get replacement texts; the number, gender and city are passed on trimmed, even when
// empty.
void AdminDashboardScreen::fillPatientCard(PatientDirectoryCard* card, const JsonObject& row)
{
    PatientDirectoryCard::Row shown;
    shown.number = TextUtils::trim(textOf(row, QStringLiteral("patient_number")));
    shown.name = textOf(row, QStringLiteral("patient_name"));
    if (TextUtils::trim(shown.name).isEmpty())
        shown.name = QStringLiteral("Unknown patient");
    shown.phone = textOf(row, QStringLiteral("mobile_number"));
    if (TextUtils::trim(shown.phone).isEmpty())
        shown.phone = QStringLiteral("Phone unavailable");
    shown.gender = TextUtils::trim(textOf(row, QStringLiteral("gender")));
    shown.city = TextUtils::trim(textOf(row, QStringLiteral("city")));
    shown.photo = textOf(row, QStringLiteral("profile_photo_path"));
    card->setRow(shown);
    const QString number = shown.number;
    card->setProperty("patientNumber", number);
    if (!number.isEmpty()) {
        card->setOnTap([this, number] { openPatient(number); });
        card->setSemanticLabel(shown.name + QStringLiteral(", patient ") + number + QStringLiteral(", phone ") + shown.phone);
    } else {
        // A reused card could still carry the handler of its former patient and would open the
        // wrong record.
        if (card->isInteractive())
            card->setOnTap({});
        // A row that cannot be opened is read as the texts it shows.
        card->setSemanticLabel((QStringList{card->title(), card->numberLine()} + card->chipLabels()).join(QStringLiteral(", ")));
    }
}

void AdminDashboardScreen::refreshHeader()
{
    const QString label = _stale     ? QStringLiteral("Reopen required")
                          : _loading ? QStringLiteral("Loading patients")
                                     : QString::number(_patients.size()) + QStringLiteral(" shown");
    // A failed load colours the chip too, although its label then still gives the number of rows
    // held.
    const bool danger = _stale || _loadFailed;
    // The chip lays itself out and repaints on every change: an answer of as many rows as the
    // last leaves it as it is.
    if (_chip->label() != label)
        _chip->setLabel(label);
    // The tone and the icon go together (the chip is made neutral without an icon).
    const ClinicalStatusTone tone = danger ? ClinicalStatusTone::danger : ClinicalStatusTone::neutral;
    if (_chip->tone() != tone) {
        _chip->setTone(tone);
        _chip->setIcon(danger ? ClinicalIcon::errorOutline : ClinicalIcon::none);
    }
    _add->setEnabled(!_stale);
    // Import waits until a new search has been answered, while adding a patient stays possible. A
    // reload in place does not set _loading, so it leaves this button enabled.
    _import->setEnabled(!_stale && !_loading);
    _menu->setEnabled(!_stale);
}

// Chooses the view from the state flags, and the order of the tests is the order of precedence.
// Stale comes first because it is final, and loading comes before the tests for an empty result
// because a new search has already cleared _patients: otherwise "No matching patients" would
// appear before the read had run.
void AdminDashboardScreen::refresh()
{
    refreshHeader();
    if (_stale) {
        auto* view = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("Clinic context changed"));
        view->setMessage(QStringLiteral("Close and reopen the patient directory to continue."));
        showState(view, QStringLiteral("stale"));
        return;
    }
    if (_loading) {
        auto* view = new ClinicalStateView(ClinicalStateKind::loading, QStringLiteral("Loading patients"));
        view->setMessage(QStringLiteral("Reading the local patient directory."));
        showState(view, QStringLiteral("loading"));
        return;
    }
    if (_loadFailed) {
        auto* view = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("Patient directory unavailable"));
        view->setMessage(QStringLiteral("Halvyra could not read local patient records."));
        auto* retry = new ClinicalButton(QStringLiteral("Try again"), ClinicalButtonVariant::primary,
                                         [this] { loadPatients(_currentQuery); });
        retry->setObjectName(QStringLiteral("directory-retry"));
        view->setPrimaryAction(retry);
        showState(view, QStringLiteral("failed"));
        return;
    }
    // An empty answer means two things: with a search text nothing matched, without one the
    // directory holds no patients. Only the second offers registration and import.
    if (_patients.isEmpty() && !_currentQuery.isEmpty()) {
        auto* view = new ClinicalStateView(ClinicalStateKind::noResults, QStringLiteral("No matching patients"));
        view->setMessage(QStringLiteral("No patient matches \u201C") + _currentQuery
                         + QStringLiteral("\u201D. Try another search."));
        auto* clear = new ClinicalButton(QStringLiteral("Clear search"), ClinicalButtonVariant::secondary,
                                         [this] {
                                             // The search is reset explicitly, whether or not
                                             // setting the text reports a change. If it does, the
                                             // second call finds the query already equal and
                                             // returns.
                                             _field->setText(QString());
                                             handleSearchChanged(QString());
                                         });
        clear->setObjectName(QStringLiteral("directory-clear-search"));
        view->setSecondaryAction(clear);
        showState(view, QStringLiteral("no-results"));
        return;
    }
    if (_patients.isEmpty()) {
        auto* view = new ClinicalStateView(ClinicalStateKind::empty, QStringLiteral("No patients yet"));
        view->setMessage(QStringLiteral("Register the first patient or import an existing CSV."));
        auto* add = new ClinicalButton(QStringLiteral("Add patient"), ClinicalButtonVariant::primary, [this] { addPatient(); });
        add->setObjectName(QStringLiteral("directory-empty-add"));
        auto* import = new ClinicalButton(QStringLiteral("Import CSV"), ClinicalButtonVariant::secondary,
                                          [this] { startImport(); });
        import->setObjectName(QStringLiteral("directory-empty-import"));
        view->setPrimaryAction(add);
        view->setSecondaryAction(import);
        showState(view, QStringLiteral("empty"));
        return;
    }
    // Made on the first answer that has rows, then kept while other views stand in its place. The
    // card pointers are cleared with a new list, since they could only refer to children of a
    // former one.
    if (!_list) {
        _list = new QWidget;
        _list->setObjectName(QStringLiteral("directory-list"));
        auto* rows = new QVBoxLayout(_list);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(8);
        ClinicalScaffold::keepContentsInPlace(_list);
        _cards.clear();
    }
    // Cards past the answer go; those after the first ones wait hidden until they are filled.
    auto* rows = static_cast<QVBoxLayout*>(_list->layout());
    // Takes surplus cards from the end, so the remaining ones keep their places: with 120 cards
    // and 80 patients, 40 are retired and cards 0 to 79 are filled anew.
    while (qsizetype(_cards.size()) > _patients.size()) {
        PatientDirectoryCard* card = _cards.back();
        _cards.pop_back();
        rows->removeWidget(card);
        retireAfterPaint(card);
    }
    // A list taken down put its cards past the view away then; one shown (a reload in place)
    // does it now.
    if (!_list->isHidden())
        for (size_t i = kHeadCards; i < _cards.size(); ++i)
            _cards[i]->hide();
    // The cards in view come with the answer; the rest follow a few per turn of the event
    // loop, so that a keystroke waits only for what it shows first.
    _filled = 0;
    // Has to be set before fillCards(), which does nothing without it, and before showState(),
    // which would otherwise stop the fill.
    _fillList = _list;
    // The list stands at the top of the area, where the view it replaces stands now.
    fillCards(listCardsInView());
    showState(_list, QStringLiteral("list"));
    // Laid out now, up to the page's scroll view: left to the posted requests, a repaint already
    // asked for (a caret's blink, an animation's frame) is delivered before the layouts above the
    // list and paints its cards squeezed into the loading view's room, the lower ones still
    // holding the last answer's patients.
    _page->settleScrolling();
    // The cards still missing are left to the timer, which takes up at _filled.
    if (_filled < _patients.size())
        _fill.start();
}

// Fills up to `count` further cards, starting at _filled. With 12 patients, 5 filled and a count
// of 4, it does cards 5 to 8 and moves _filled to 9; the next call stops at 12.
void AdminDashboardScreen::fillCards(qsizetype count)
{
    if (!_fillList)
        return;
    auto* rows = static_cast<QVBoxLayout*>(_fillList->layout());
    const qsizetype end = std::min<qsizetype>(_patients.size(), _filled + count);
    for (qsizetype i = _filled; i < end; ++i) {
        // Filling runs without gaps from the top, so the index at most equals the number of cards,
        // and then exactly one new card is appended. Existing cards are reused, which keeps _cards
        // and the layout in the same order.
        if (size_t(i) == _cards.size()) {
            _cards.push_back(makePatientCard());
            rows->addWidget(_cards.back());
        }
        PatientDirectoryCard* card = _cards[size_t(i)];
        fillPatientCard(card, _patients[i]);
        card->show();
    }
    _filled = end;
}
