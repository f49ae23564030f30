/*
 * Drives the import page from folder choice to saved report. Each action changes the members that
 * hold the page's state and then calls refresh, which sets the widgets from them and rebuilds the
 * report card. The import and the report save run through UiTask, and their callbacks put the
 * outcome into those members. The folder picker, the import and the save are reached through the
 * Environment functions, so another set can replace the production ones. _running is the shared
 * gate: while it is true, no folder can be set, no second import starts and the content is
 * disabled.
 */
#include "screens/legacy_import/vaskeron_import_screen.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "runtime/ui_task.h"
#include "screens/shell_widgets.h"
#include "services/clinical_file_save.h"
#include "services/legacy_import/vaskeron_import_service.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_divider.h"
#include "widgets/clinical/clinical_fitted_scroll_area.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_linear_progress.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QPainter>
#include <QVBoxLayout>

const QString VaskeronImportScreen::kTitle = QStringLiteral("Bring in old clinic records");
const QString VaskeronImportScreen::kPickerTitle = QStringLiteral("Choose the folder holding the clinic files");
const QString VaskeronImportScreen::kSaveTitle = QStringLiteral("Save the import report");

namespace {
// Base for the labels here that need their own type style. The style is a function of the theme,
// so colours and fonts are looked up from the theme it receives and not fixed when the label is
// built. Wrapping is on because the sentences are longer than a narrow page.
ClinicalTextLabel* styled(const QString& text, std::function<TextStyle(const AppTheme&)> style)
{
    auto* label = new ClinicalTextLabel(text, std::move(style));
    label->setWrap(true);
    return label;
}

ClinicalTextLabel* bold(const QString& text)
{
    return styled(text, [](const AppTheme& t) { return t.textTheme.bodyMedium.withColor(t.colors.ink).withWeight(700); });
}

ClinicalTextLabel* boldError(const QString& text)
{
    return styled(text, [](const AppTheme& t) { return t.textTheme.bodyMedium.withColor(t.colors.dangerInk).withWeight(700); });
}

ClinicalTextLabel* body(const QString& text)
{
    auto* label = ShellWidgets::text(text, ShellWidgets::Role::body);
    label->setWrap(true);
    return label;
}

// Removes technical prefixes from an error text so that staff read just the sentence. Each prefix
// is tried once, in list order, on what the earlier ones left: "Invalid argument: FormatException:
// bad row" becomes "bad row", while "FormatException: Invalid argument: bad row" keeps "Invalid
// argument: bad row". Text without a prefix at its start comes back unchanged.
QString stripped(QString text)
{
    for (const QString& prefix : {QStringLiteral("Invalid argument(s): "), QStringLiteral("Invalid argument: "),
                                  QStringLiteral("FormatException: ")})
        if (text.startsWith(prefix))
            text = text.mid(prefix.size());
    return text;
}

// The lines of a scrolling box on the theme's surface: an opaque ground, so that scrolling the
// box moves painted pixels that are all its own.
class SurfaceBox : public QWidget {
public:
    explicit SurfaceBox(QWidget* content)
    {
        // Tells Qt that paintEvent covers every pixel, so Qt doesn't clear the background first.
        // The fill of the whole rect() in paintEvent is what keeps that promise; painting less
        // would leave stale pixels behind.
        setAttribute(Qt::WA_OpaquePaintEvent);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(8, 6, 8, 6);
        layout->addWidget(content);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), AppTheme::of(this).colors.surface);
    }
};

// A box of selectable lines that scrolls beyond `maxHeight` logical pixels.
QWidget* scrollingLines(const QStringList& lines, int maxHeight, const QString& key)
{
    auto* text = body(lines.join(u'\n'));
    text->setSelectable(true);
    auto* area = new ClinicalFittedScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidget(new SurfaceBox(text));
    area->setWidgetResizable(true);
    area->setMaximumHeight(maxHeight);
    area->setObjectName(key);
    return area;
}
}  // namespace

// Builds the functions the page uses outside tests. None of them captures the screen, so they can
// be copied into a task and called without touching the page.
VaskeronImportScreen::Environment VaskeronImportScreen::production()
{
    Environment env;
    // The service is looked up at each run and not when the page is built, so a page opened before
    // the service exists can still import later. With no service the throw ends the run before
    // anything is read, and startImport shows it as a failure.
    env.runImport = [](const QString& folder, const Progress& progress) {
        const std::shared_ptr<VaskeronImportService> service = VaskeronImportService::instance();
        if (!service)
            throw StateError(QStringLiteral("The clinic database is not ready, so the import did not start. Close and reopen "
                                            "Halvyra, then run this again. Nothing has been imported."));
        return service->importFrom(folder, progress);
    };
    env.pickFolder = [](QWidget* context, std::function<void(const QString&)> chosen) {
        auto* dialog = new QFileDialog(context, kPickerTitle);
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
        // The dialog is opened without blocking and nobody waits for it here, so it deletes itself
        // on close. fileSelected fires only when a folder is accepted; cancelling therefore never
        // calls chosen, and the page keeps its earlier folder.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [chosen](const QString& path) { chosen(path); });
        dialog->open();
    };
    env.saveReport = [](const QString& suggestedName, const QByteArray& text) {
        return ClinicalFileSave::bytes(text, kSaveTitle, suggestedName, {QStringLiteral("txt")});
    };
    return env;
}

// Turns the exception of a failed import into the text of the failure card. Rethrowing is the way
// to get at the type inside an exception_ptr, and the pointer must not be null. The first matching
// handler wins, so the specific types stand before the general ones. A StateError with message
// "not ready" reads "Bad state: not ready", and an ArgumentError with an empty message still gives
// "Invalid argument(s)".
QString VaskeronImportScreen::sentenceFor(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ArgumentError& e) {
        if (!e.message().isEmpty())
            return e.message();
        return QStringLiteral("Invalid argument(s)");
    } catch (const FormatError& e) {
        return e.message();
    } catch (const StateError& e) {
        return QStringLiteral("Bad state: ") + e.message();
    } catch (const HalvyraError& e) {
        return stripped(e.message());
    } catch (const std::exception& e) {
        return stripped(QString::fromUtf8(e.what()));
    } catch (...) {
    }
    return QStringLiteral("The import stopped for an unknown reason.");
}

VaskeronImportScreen::VaskeronImportScreen(QWidget* parent) : VaskeronImportScreen(production(), parent) {}

// Builds every fixed widget once; the report card alone is made later, in refresh. The handlers
// given to the two buttons here are replaced by the refresh at the end, which also hides the
// progress and failure parts. That call must stay last, because refresh uses all of these widgets
// without a null check.
VaskeronImportScreen::VaskeronImportScreen(Environment environment, QWidget* parent)
    : QWidget(parent), _env(std::move(environment))
{
    setObjectName(QStringLiteral("vaskeron-import"));

    auto* intro = new ClinicalCard(ShellWidgets::column(
        {bold(QStringLiteral("This copies patients, appointments, bills and prescription photos from the old app into this one.")),
         body(QStringLiteral("Put every file you were sent into one folder first \u2014 they can stay zipped. Existing records "
                             "are preserved when you retry.")),
         body(QStringLiteral("Best done before any patients are registered here. A patient number already used in this clinic "
                             "is kept for the record that has it, and the old app's patient of that number is held back for "
                             "you to sort out.")),
         bold(QStringLiteral("Keep the bundle until this screen says everything came across."))},
        8));
    intro->setTone(ClinicalCardTone::info);
    intro->setObjectName(QStringLiteral("vaskeron-import-intro"));

    _folderTitle = body(QStringLiteral("No folder chosen"));
    _folderHint = ShellWidgets::text(QStringLiteral("Choose the folder with the clinic files"), ShellWidgets::Role::muted);
    _chooseButton = new ClinicalButton(QStringLiteral("Choose"), ClinicalButtonVariant::secondary,
                                       [self = QPointer<VaskeronImportScreen>(this)] {
                                           if (self)
                                               self->chooseFolder();
                                       });
    _chooseButton->setObjectName(QStringLiteral("vaskeron-import-choose"));
    auto* folderIcon = new ClinicalIconView(ClinicalIcon::folder, 24, [](const ClinicalColors& c) { return c.accent; });
    auto* folderRow = new QWidget;
    auto* folderLayout = new QHBoxLayout(folderRow);
    folderLayout->setContentsMargins(0, 0, 0, 0);
    folderLayout->setSpacing(12);
    folderLayout->addWidget(folderIcon, 0, Qt::AlignTop);
    folderLayout->addWidget(ShellWidgets::column({_folderTitle, _folderHint}, 2), 1);
    folderLayout->addWidget(_chooseButton, 0, Qt::AlignVCenter);
    auto* folderCard = new ClinicalCard(folderRow);
    folderCard->setTone(ClinicalCardTone::neutral);
    folderCard->setObjectName(QStringLiteral("vaskeron-import-folder"));

    _runButton = new ClinicalButton(QStringLiteral("Bring the records in"), ClinicalButtonVariant::primary,
                                    [self = QPointer<VaskeronImportScreen>(this)] {
                                        if (self)
                                            self->startImport();
                                    });
    _runButton->setIcon(ClinicalIcon::download);
    _runButton->setObjectName(QStringLiteral("vaskeron-import-run"));

    _bar = new ClinicalLinearProgress(0);
    _spinner = new ClinicalProgress(QString());
    _spinner->setInline(true);
    _progressText = ShellWidgets::text(QString(), ShellWidgets::Role::muted);
    _progressBox = ShellWidgets::column({_bar, _spinner, _progressText}, 6);
    _progressBox->setObjectName(QStringLiteral("vaskeron-import-progress"));

    _failureText = body(QString());
    _failureText->setSelectable(true);
    auto* failureCard = new ClinicalCard(ShellWidgets::column({bold(QStringLiteral("It could not finish")), _failureText}, 6));
    failureCard->setTone(ClinicalCardTone::danger);
    failureCard->setObjectName(QStringLiteral("vaskeron-import-failure"));
    _failureCard = failureCard;

    // An empty holder that keeps the report's place at the bottom of the column, so refresh can
    // swap the card without disturbing the widgets above it.
    auto* reportHost = new QWidget;
    _reportHost = new QVBoxLayout(reportHost);
    _reportHost->setContentsMargins(0, 0, 0, 0);

    _content = ShellWidgets::column({intro, folderCard, _runButton, _progressBox, _failureCard, reportHost}, 16);
    auto* scaffold = new ClinicalScaffold(_content);
    auto* header = new ClinicalPageHeader(kTitle);
    header->setEyebrow(QStringLiteral("Settings"));
    scaffold->setHeader(header);
    scaffold->setMaxContentWidth(760);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scaffold);
    refresh();
}

void VaskeronImportScreen::chooseFolder()
{
    if (_running || !_env.pickFolder)
        return;
    QPointer<VaskeronImportScreen> self(this);
    // The picker may answer long after this method has returned, so the page is held by a QPointer
    // and tested first. setFolder checks _running again, since an import could have started while
    // the picker was open.
    _env.pickFolder(this, [self](const QString& folder) {
        if (self && !folder.isEmpty())
            self->setFolder(folder);
    });
}

// Choosing a folder, even the same one again, clears the report, its time, the failure and the
// save message, because they describe an earlier run. The path isn't checked here; a folder that
// can't be read shows up only when the import runs.
void VaskeronImportScreen::setFolder(const QString& folder)
{
    if (_running)
        return;
    _folder = folder;
    _report.reset();
    _reportTime.reset();
    _failure.reset();
    _saveMessage.reset();
    refresh();
}

void VaskeronImportScreen::startImport()
{
    if (_running || !_folder || !_env.runImport)
        return;
    // Set before the task starts, so a second press returns at the guard above. Results of the
    // last run are cleared in the same step, and a fraction of 0 makes refresh show the spinner
    // until the first positive fraction arrives.
    _running = true;
    _failure.reset();
    _report.reset();
    _saveMessage.reset();
    _fraction = 0;
    _message = QStringLiteral("Starting...");
    refresh();
    QPointer<VaskeronImportScreen> self(this);
    // The function and the folder are copied, so the task works from its own values and never
    // reads the members of the page from another thread.
    const auto run = _env.runImport;
    const QString folder = *_folder;
    // The import calls this off the UI thread, where widgets must not be touched. Each call
    // therefore only posts its message and fraction to the application object, whose thread is the
    // UI thread, and the QPointer is tested there, on the thread that also destroys widgets. A
    // report delivered after the import has ended does no harm to the display: _running is then
    // false and refresh keeps the progress box hidden.
    const Progress progress = [self](const QString& message, double fraction) {
        QMetaObject::invokeMethod(
            qApp,
            [self, message, fraction] {
                if (!self)
                    return;
                self->_message = message;
                self->_fraction = fraction;
                self->refresh();
            },
            Qt::QueuedConnection);
    };
    UiTask::run(
        this, [run, folder, progress] { return run(folder, progress); },
        [self](UiTask::Outcome<ImportReport> outcome) {
            if (!self)
                return;
            // Exactly one of _report and _failure is set here, as startImport cleared both. The
            // time is taken now, at the end of the import, and later goes into the saved file's
            // name and text, however late staff press save.
            if (outcome.ok()) {
                self->_report = *outcome.value;
                self->_reportTime = QDateTime::currentDateTime();
            } else {
                self->_failure = sentenceFor(outcome.failure);
            }
            // _running must be false before refresh, or the page would stay disabled. The signal
            // comes last, so its listeners find the outcome stored and the widgets up to date.
            self->_running = false;
            self->refresh();
            Q_EMIT self->importFinished();
        });
}

// Saves the report on show and leaves the outcome as a line on the card. One time value serves
// both the file name and the text, so the two agree. Name and text are finished on the UI thread
// before the task starts, which leaves the task nothing to read from the page. _running isn't set,
// so the page stays usable while saving.
void VaskeronImportScreen::saveReport()
{
    if (!_report || !_env.saveReport)
        return;
    const QDateTime time = _reportTime.value_or(QDateTime::currentDateTime());
    const QString name = ImportReport::savedFileName(time);
    const QByteArray text = _report->asSavedReport(time, _folder).toUtf8();
    const auto save = _env.saveReport;
    QPointer<VaskeronImportScreen> self(this);
    UiTask::run(
        this, [save, name, text] { return save(name, text); },
        [self](UiTask::Outcome<ClinicalFileSaveResult> outcome) {
            if (!self)
                return;
            // A task that threw gets a fixed sentence. A returned result speaks for itself: saved
            // shows the path, cancelled clears the line, since backing out is no failure, and any
            // other status shows its own message or, without one, the same fixed sentence.
            if (!outcome.ok()) {
                self->_saveMessage = QStringLiteral("The report could not be saved.");
            } else {
                const ClinicalFileSaveResult& r = *outcome.value;
                switch (r.status()) {
                case ClinicalFileSaveStatus::saved:
                    self->_saveMessage = QStringLiteral("Saved to ") + r.path().value_or(QString());
                    break;
                case ClinicalFileSaveStatus::cancelled:
                    self->_saveMessage.reset();
                    break;
                default:
                    self->_saveMessage = r.message().value_or(QStringLiteral("The report could not be saved."));
                }
            }
            self->refresh();
        });
}

// Makes the widgets match the members, whatever the change was, so callers need not know which
// parts are affected. It must run on the UI thread and after each change of state. Calling it
// again without a change gives the same page, though with a newly built report card.
void VaskeronImportScreen::refresh()
{
    _folderTitle->setText(_folder ? *_folder : QStringLiteral("No folder chosen"));
    _folderHint->setVisible(!_folder);
    // A design-system button is enabled exactly while it has an action.
    QPointer<VaskeronImportScreen> self(this);
    // An empty function disables the button, so choosing is off during an import. The run button
    // below needs a folder as well.
    _chooseButton->setOnPressed(_running ? std::function<void()>() : [self] {
        if (self)
            self->chooseFolder();
    });
    _runButton->setBusy(_running);
    _runButton->setOnPressed(_folder && !_running ? [self] {
        if (self)
            self->startImport();
    } : std::function<void()>());
    _progressBox->setVisible(_running);
    // Bar and spinner exclude each other. During an import a fraction of 0 shows the spinner, as
    // there is no measure yet, and 0.4 shows the bar at 0.4.
    _bar->setVisible(_running && _fraction > 0);
    _bar->setValue(_fraction);
    _spinner->setVisible(_running && _fraction <= 0);
    _progressText->setText(_message);
    _failureCard->setVisible(_failure.has_value());
    _failureText->setText(_failure.value_or(QString()));
    // While an import runs the page takes no input.
    _content->setEnabled(!_running);

    // The old card leaves the layout at once but is deleted only when control returns to the event
    // loop, so code still running in one of its widgets doesn't lose the object under it. The
    // pointer is cleared so that a refresh without a report doesn't handle the same card twice.
    if (_reportCard) {
        _reportHost->removeWidget(_reportCard);
        _reportCard->deleteLater();
        _reportCard = nullptr;
    }
    // Cleared before the build because buildReportCard appends to this list; otherwise each
    // refresh would repeat the lines. With no report it stays empty.
    _cardLines.clear();
    if (_report) {
        _reportCard = buildReportCard(*_report);
        _reportHost->addWidget(_reportCard);
    }
}

QStringList VaskeronImportScreen::reportCardLines() const { return _cardLines; }

// Builds a new card from the report and, alongside it, the plain lines that reportCardLines
// returns. clean() decides the icon, the heading, the warning and the tone together. The caller
// clears _cardLines first and puts the returned card into the layout.
QWidget* VaskeronImportScreen::buildReportCard(const ImportReport& r)
{
    QList<QWidget*> parts;
    // Adds a widget and its text in one step, which keeps _cardLines in the card's order. Dividers
    // and the save button carry no report text, so they go straight into parts.
    const auto add = [&](QWidget* w, const QString& text) {
        parts.append(w);
        _cardLines.append(text);
    };
    const bool clean = r.clean();
    {
        auto* icon = new ClinicalIconView(clean ? ClinicalIcon::checkCircleOutline : ClinicalIcon::infoOutline, 24,
                                          [clean](const ClinicalColors& c) { return clean ? c.successInk : c.infoInk; });
        const QString heading = clean ? QStringLiteral("Everything came across") : QStringLiteral("Some things did not come across");
        auto* row = new QWidget;
        auto* l = new QHBoxLayout(row);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(icon);
        l->addWidget(styled(heading, [](const AppTheme& t) { return t.textTheme.titleMedium.withColor(t.colors.ink); }), 1);
        add(row, heading);
    }
    if (!clean) {
        const QString warning = QStringLiteral(
            "Do not delete the bundle yet. Read every line below first \u2014 once the old phone is retired this is the only "
            "account of what did not arrive.");
        add(boldError(warning), warning);
    }
    // The row shows label and number in separate labels, while the recorded line joins them, as in
    // "Patients: 12". The five main counts use this directly and so appear even at 0.
    const auto countLine = [&](const QString& label, int value) {
        auto* row = new QWidget;
        auto* l = new QHBoxLayout(row);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(body(label), 1);
        l->addWidget(bold(QString::number(value)));
        add(row, label + QStringLiteral(": ") + QString::number(value));
    };
    countLine(QStringLiteral("Patients"), r.patients);
    countLine(QStringLiteral("Appointments"), r.appointments);
    countLine(QStringLiteral("Bills"), r.bills);
    countLine(QStringLiteral("Ratings"), r.ratings);
    countLine(QStringLiteral("Prescriptions and documents"), r.documents);
    // For counts worth a row only when something happened. The first is a difference: 12 sealed
    // and 9 documents give a row with 3, while 9 and 9 give none, and a negative result is left
    // out too.
    const auto ifAny = [&](const QString& label, int value) {
        if (value > 0)
            countLine(label, value);
    };
    ifAny(QStringLiteral("Existing media files restored"), r.photosSealed - r.documents);
    ifAny(QStringLiteral("Already here, left alone"), r.alreadyPresent);
    ifAny(QStringLiteral("Patients whose number is used here by someone else"), r.patientsHeldForNumber);
    ifAny(QStringLiteral("Patients matching a record already here"), r.patientsMatchingExisting);
    ifAny(QStringLiteral("Patients with no patient number"), r.patientsWithoutNumber);
    ifAny(QStringLiteral("Rows held back: source patient not admitted"), r.rowsHeldBack);

    // The total opens this section, and the reasons below are shown only inside it. Each reason
    // has its own count and is skipped at 0, so a total of 5 may be followed by one line for 3 and
    // another for 2.
    if (r.photosMissing > 0) {
        parts.append(new ClinicalDivider);
        const QString head = QString::number(r.photosMissing) + QStringLiteral(" photo(s) or file(s) were not brought in.");
        add(bold(head), head);
        // The text starts with a space because the number is put directly before it: 3 gives "3 of
        // them are not in this folder yet."
        const auto sentence = [&](int value, const QString& text) {
            if (value <= 0)
                return;
            const QString line = QString::number(value) + text;
            add(body(line), line);
        };
        sentence(r.photosNotInFolder, QStringLiteral(" of them are not in this folder yet. Add the missing part and run this "
                                                     "again \u2014 what is already here will not be duplicated."));
        // The part names are listed only when files are absent from the folder, as adding parts
        // helps in that case alone. The label is selectable so the names can be copied into a
        // request.
        if (r.photosNotInFolder > 0 && !r.missingParts.isEmpty()) {
            const QString text = QStringLiteral("The part(s) still needed:\n") + r.missingParts.join(u'\n');
            auto* label = body(text);
            label->setSelectable(true);
            add(label, text);
        }
        sentence(r.photosNeverExported, QStringLiteral(" of them were never exported by the old app, so running this again will "
                                                       "not bring them back. The records themselves came across; only the "
                                                       "photographs are missing."));
        sentence(r.photosOfHeldNumbers, QStringLiteral(" belong to a patient number that someone else here already has. They are "
                                                       "still in the bundle and were held back so they could not be filed on "
                                                       "the wrong chart."));
        sentence(r.photosOfRefusedPatients, QStringLiteral(" belong to a patient who could not be brought in. They are still in "
                                                           "the bundle: sort that patient out and run this again."));
        sentence(r.photosWithoutPatientNumber, QStringLiteral(" carry no patient number at all, so there is no chart to put them "
                                                              "on. They are still in the bundle."));
    }
    if (!r.bundleNotes.isEmpty()) {
        parts.append(new ClinicalDivider);
        add(bold(QStringLiteral("About this bundle")), QStringLiteral("About this bundle"));
        const QString notes = r.bundleNotes.join(QStringLiteral("\n\n"));
        auto* label = body(notes);
        label->setSelectable(true);
        add(label, notes);
    }
    if (!r.unclaimedFiles.isEmpty()) {
        parts.append(new ClinicalDivider);
        const QString head = QString::number(r.unclaimedFiles.size()) + QStringLiteral(" file(s) in the bundle are named by no record");
        add(boldError(head), head);
        // The box scrolls beyond 160 logical pixels, so a long list can't push the rest of the
        // card away. The recorded text holds every name, including those scrolled out of sight.
        add(scrollingLines(r.unclaimedFiles, 160, QStringLiteral("vaskeron-import-unclaimed")), r.unclaimedFiles.join(u'\n'));
    }
    if (!r.failures.isEmpty()) {
        parts.append(new ClinicalDivider);
        const QString head = QString::number(r.failures.size()) + QStringLiteral(" record(s) could not be brought in");
        add(boldError(head), head);
        add(scrollingLines(r.failures, 220, QStringLiteral("vaskeron-import-failures")), r.failures.join(u'\n'));
    }
    parts.append(new ClinicalDivider);
    auto* save = new ClinicalButton(QStringLiteral("Save this report"), ClinicalButtonVariant::secondary,
                                    [self = QPointer<VaskeronImportScreen>(this)] {
                                        if (self)
                                            self->saveReport();
                                    });
    save->setIcon(ClinicalIcon::save);
    save->setObjectName(QStringLiteral("vaskeron-import-save"));
    parts.append(save);
    // The message is drawn as part of the card, which is why saveReport ends with a refresh: the
    // rebuilt card carries the new line, or none after a cancelled save.
    if (_saveMessage) {
        auto* label = ShellWidgets::text(*_saveMessage, ShellWidgets::Role::muted);
        label->setSelectable(true);
        add(label, *_saveMessage);
    }
    auto* card = new ClinicalCard(ShellWidgets::column(parts, 10));
    card->setTone(clean ? ClinicalCardTone::success : ClinicalCardTone::warning);
    card->setObjectName(QStringLiteral("vaskeron-import-report"));
    return card;
}
