/*
 * Loads one visit and lets staff write its four-box note, sign it and add addenda afterwards. load
 * fetches the row and then the patient's allergies, and loaded is emitted when that chain ends.
 * refresh derives the page from _row and the flags _loading, _missing, _loadFailed, _busy and
 * _dispensing, so methods change those and then refresh. Note writes run through UiTask on copied
 * values, hold _busy meanwhile and reload the row on success. Dispensing holds _dispensing across
 * its dialogs instead. The widgets must be built before the first refresh, which looks buttons up
 * by key.
 */
#include "screens/visits/encounter_note_screen.h"

#include "models/clinic_identity.h"
#include "services/appointments/appointment_schedule.h"
#include "services/clinic_users/clinic_actor.h"
#include "services/clinic_users/clinic_user_store.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/patient_hub/patient_hub_launchers.h"
#include "screens/leave_without_saving.h"
#include "screens/shell_widgets.h"
#include "screens/visits/after_visit_summary_screen.h"
#include "services/phone_identity.h"
#include "services/telemedicine_advisory.h"
#include "services/visits/encounter_note.h"
#include "services/visits/signed_note_locked.h"
#include "services/visits/key_phrases.h"
#include "services/visits/note_stock_room.h"
#include "services/visits/note_template.h"
#include "utils/clinic_date_utils.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_allergy_banner.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_plain_text_edit.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_wrap_layout.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>
#include <QLocale>
#include <QShortcut>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QString kStockNotSetUp = QStringLiteral("Stock is not set up on this clinic");
// Shown when the patient row could not be read or holds no usable allergy record. The next text is
// for a record that was read but whose answer does not yet allow dispensing.
const QString kDispenseAllergyUnavailable =
    QStringLiteral("Cannot dispense until the allergy record is available. Verify allergies before dispensing.");
const QString kDispenseAllergyUnrecorded =
    QStringLiteral("Cannot dispense until the allergy answer is recorded as known or no known. Verify before dispensing.");
// The order is that of _boxes: column i belongs to box i. Loading, comparing for unsaved text and
// copying from the last visit all rely on this.
const char* const kColumns[] = {"note_subjective", "note_objective", "note_assessment", "note_plan"};

// A null column reads as an empty string, so callers can trim, compare and show the result without
// a null check of their own.
QString columnText(const JsonObject& row, const char* key)
{
    const JsonValue& value = row.value(QString::fromLatin1(key));
    return value.isNull() ? QString() : ValueText::of(value);
}

// snack takes the tone as an int, so the number must come from a ClinicalStatusTone value, as its
// callers pass it with int(...).
ClinicalStatusTone toneOf(int tone) { return static_cast<ClinicalStatusTone>(tone); }

// An exception_ptr can only be looked into by throwing it again. The text of a std::exception is
// shown as it is, unlike refusalText, which lets through just the text of a StateError. Something
// that is not a std::exception gets the general sentence.
QString errorText(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("Something went wrong. Try again.");
}

// The store's refusals are sentences for staff; anything else is shown as a plain failure.
QString refusalText(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const StateError& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("The note could not be stored. Try again.");
}

// The note's description: dictation is the operating system's feature, named as this one has it.
QString dictationHint()
{
#ifdef Q_OS_WIN
    return QStringLiteral("Subjective, objective, assessment, plan. You can dictate into any box with Windows "
                          "voice typing (Windows key + H) — that is your operating system's feature and its "
                          "privacy settings apply. This app never records audio.");
#else
    return QStringLiteral("Subjective, objective, assessment, plan. Where your desktop offers voice typing you can "
                          "dictate into any box — that is your operating system's feature and its privacy settings "
                          "apply. This program never records audio.");
#endif
}

// Pops the dialog holding `button` with `value` when pressed.
void closesWith(ClinicalButton* button, ClinicalDialog* dialog, std::function<QVariant()> value)
{
    // The button's handler can outlive the dialog, so it holds a guarded pointer and does nothing
    // once the dialog is gone.
    QPointer<ClinicalDialog> guard(dialog);
    // value is called at the press, not here, so a text field is read with what was typed by then.
    // A null value pops without an answer, which the dialog's callback sees as nullopt. That
    // differs from an answer of false, although the yes-or-no callers treat both as a refusal.
    button->setOnPressed([guard, value] {
        if (guard)
            if (ClinicalNavigator* nav = ClinicalNavigator::of(guard))
                nav->popRouteOf(guard, value ? std::optional<QVariant>(value()) : std::nullopt);
    });
}

}  // namespace

// The order matters. The build methods fill the members that the columns then place, followSignIn
// decides _maySign before the first refresh shows it, and load comes last because it refreshes
// again and its result writes into the boxes.
EncounterNoteScreen::EncounterNoteScreen(VisitScreensEnvironment env, QString visitId, QString patientName,
                                         std::optional<PatientScreensEnvironment> patientEnv, QWidget* parent)
    : QWidget(parent), _env(std::move(env)), _visitId(TextUtils::trim(visitId)), _patientName(std::move(patientName)),
      _patientEnv(std::move(patientEnv))
{
    setObjectName(QStringLiteral("encounter-note-screen"));
    // Made before the boxes exist. hasUnsavedText allows for that by answering false until there
    // are four of them.
    _leave = std::make_unique<LeaveWithoutSaving>(
        this,
        LeaveWithoutSaving::Question{QStringLiteral("Leave without saving the note?"),
                                     QStringLiteral("What you typed in this note has not been saved. Keep writing and "
                                                    "press Save, or leave and lose the unsaved text."),
                                     QStringLiteral("Keep writing"), QString()},
        [this] { return hasUnsavedText(); });
    buildHeader();
    buildStateCards();
    buildModeSection();
    buildNoteSection();
    buildAddendaSection();
    _stockNote = ShellWidgets::text(kStockNotSetUp, ShellWidgets::Role::small);
    _stockNote->setObjectName(QStringLiteral("encounter-note-stock"));

    _signRefusal = ShellWidgets::text(QString(), ShellWidgets::Role::small);
    _signRefusal->setObjectName(QStringLiteral("encounter-note-sign-refusal"));
    _signRefusal->setVisible(false);

    _content = ShellWidgets::column({_signedCard, _modeSection, _noteSection, _addendaSection, _stockNote, _signRefusal}, 24);
    auto* body = ShellWidgets::column({_banner, _progress, _missingCard, _content}, 16);
    auto* page = new ClinicalScaffold(body);
    page->setHeader(_header);
    page->setMaxContentWidth(800);

    // buildActions also fills _buttons. refresh uses the looked-up buttons without a null check,
    // so this must run before the first refresh.
    page->setActions(buildActions());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);

    auto* saveKey = new QShortcut(QKeySequence::Save, this);
    // The shortcut works while the focus is in this screen or one of its children, such as a note
    // box, and not while it is elsewhere in the window.
    saveKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(saveKey, &QShortcut::activated, this, [this] {
        // The key still works while the Save button is hidden, so it repeats the conditions under
        // which that button shows. save itself checks just _missing and _busy.
        if (!_busy && !_missing && !_loading && !isSigned())
            save();
    });

    followSignIn();
    refresh();
    load(false);
    loadPhrases();
}

void EncounterNoteScreen::buildHeader()
{
    // The name may be blank here. applyRow then sets the title from the visit's row.
    _header = new ClinicalPageHeader(_patientName);
    _header->setEyebrow(QStringLiteral("Visit note"));
    _status = new ClinicalStatusChip(QStringLiteral("Draft"), ClinicalStatusTone::info);
    _status->setObjectName(QStringLiteral("encounter-note-status"));
    _header->setStatus(_status);
}

// The allergies, the loading line, the "missing visit" card and the "Signed" card above the note.
void EncounterNoteScreen::buildStateCards()
{
    // The banner starts with the members' initial values, and refresh hands it the current record
    // and availability from then on.
    _banner = new ClinicalAllergyBanner(_allergy, _availability);
    _banner->setObjectName(QStringLiteral("encounter-note-allergies"));
    _progress = new ClinicalProgress(QStringLiteral("Opening the visit"));
    _missingText = ShellWidgets::text(QString(), ShellWidgets::Role::body);
    _missingText->setWrap(true);
    _missingCard = new ClinicalCard(_missingText);
    _missingCard->setObjectName(QStringLiteral("encounter-note-missing"));
    _missingCard->setTone(ClinicalCardTone::warning);

    _signedText = ShellWidgets::text(QString(), ShellWidgets::Role::body);
    _signedText->setWrap(true);
    _signedText->setObjectName(QStringLiteral("encounter-note-signed-text"));
    _signedCard = new ClinicalCard(_signedText);
    _signedCard->setObjectName(QStringLiteral("encounter-note-signed"));
    _signedCard->setTone(ClinicalCardTone::info);
    _signedCard->setTitle(QStringLiteral("Signed"));
}

// How the consultation happened: one chip a mode.
void EncounterNoteScreen::buildModeSection()
{
    // rebuildMode later adds the advisory card and the contact button to this layout, below the
    // chips.
    _modeBody = new QWidget;
    _modeLayout = new QVBoxLayout(_modeBody);
    _modeLayout->setContentsMargins(0, 0, 0, 0);
    _modeLayout->setSpacing(12);
    auto* chipRow = new QWidget;
    auto* chips = new ClinicalWrapLayout(chipRow);
    for (const ConsultationMode& m : ConsultationMode::values()) {
        auto* chip = new ClinicalChoiceChip(m.label(), ClinicalIcon::none);
        chip->setObjectName(QStringLiteral("encounter-note-mode-") + m.wire());
        chip->setCheckable(true);
        connect(chip, &QAbstractButton::clicked, this, [this, m] {
            // setMode may turn the press down, yet the chip has already checked itself. The
            // refresh that follows puts the checks back to the mode stored in the row, which
            // changes when the write has succeeded and the row is reloaded.
            setMode(m);
            refresh();
        });
        chips->addWidget(chip);
        _modeChips.append(chip);
    }
    // The chip row must stay the first item of this layout: rebuildMode clears everything from
    // index 1 on.
    _modeLayout->addWidget(chipRow);
    _modeSection = new ClinicalSection(QStringLiteral("How this consultation happened"), _modeBody);
    _modeSection->setObjectName(QStringLiteral("encounter-note-mode"));
}

// The four boxes of the note, each growing with its text.
void EncounterNoteScreen::buildNoteSection()
{
    const QStringList labels{QStringLiteral("Subjective"), QStringLiteral("Objective"), QStringLiteral("Assessment"),
                             QStringLiteral("Plan")};
    const QStringList keys{QStringLiteral("subjective"), QStringLiteral("objective"), QStringLiteral("assessment"),
                           QStringLiteral("plan")};
    QList<QWidget*> boxWidgets;
    // The index made here is the one used everywhere else: box 0 is Subjective and box 3 is Plan,
    // matching kColumns and the order of saveNote's text arguments.
    for (int i = 0; i < 4; ++i) {
        auto* field = ClinicalTextField::multiline(labels[i], 12, 3);
        field->setObjectName(QStringLiteral("encounter-note-") + keys[i]);
        _boxes.append(field);
        boxWidgets.append(field);
        if (ClinicalPlainTextEdit* editor = field->multilineEditor()) {
            editor->setAccessibleName(labels[i]);
            // After the edit has finished: replacing the text from inside the editor's own change
            // signal would pull the document from under the key press still being handled.
            connect(editor, &QPlainTextEdit::textChanged, this, [this, i] {
                // expand sets _expanding while it replaces the text, so its own change does not
                // queue another expansion.
                if (!_expanding)
                    QMetaObject::invokeMethod(this, [this, i] { expand(i); }, Qt::QueuedConnection);
            });
        }
    }
    _noteSection = new ClinicalSection(QStringLiteral("Clinical note"), ShellWidgets::column(boxWidgets, 16));
    _noteSection->setObjectName(QStringLiteral("encounter-note-boxes"));
}

// Makes just the empty frame. rebuildAddenda fills it from the row and hides the whole section
// while there are no entries.
void EncounterNoteScreen::buildAddendaSection()
{
    _addendaBody = new QWidget;
    _addendaLayout = new QVBoxLayout(_addendaBody);
    _addendaLayout->setContentsMargins(0, 0, 0, 0);
    _addendaLayout->setSpacing(8);
    _addendaSection = new ClinicalSection(QStringLiteral("Addenda"), _addendaBody);
    _addendaSection->setObjectName(QStringLiteral("encounter-note-addenda"));
    _addendaSection->setDescription(QStringLiteral("Added after signing. Nothing here replaces the note above."));
}

// The page's buttons, in the order they stand.
QList<QWidget*> EncounterNoteScreen::buildActions()
{
    // Makes a button, names it after its key and files it in _buttons under that key, where
    // button() finds it. The button is returned so that a caller can add a busy label.
    const auto add = [this](const QString& key, const QString& label, ClinicalButtonVariant variant,
                            std::function<void()> action) {
        auto* b = new ClinicalButton(label, variant, std::move(action));
        b->setObjectName(QStringLiteral("encounter-note-") + key);
        _buttons.append({key, b});
        return b;
    };
    add(QStringLiteral("save"), QStringLiteral("Save note"), ClinicalButtonVariant::primary, [this] { save(); })
        ->setBusyLabel(QStringLiteral("Saving note"));
    add(QStringLiteral("sign"), QStringLiteral("Sign note"), ClinicalButtonVariant::secondary, [this] { sign(); });
    add(QStringLiteral("template"), QStringLiteral("Use a template"), ClinicalButtonVariant::secondary, [this] { useTemplate(); });
    add(QStringLiteral("prescribe"), QStringLiteral("Write a prescription"), ClinicalButtonVariant::secondary,
        [this] { prescribe(); });
    add(QStringLiteral("dispense"), QStringLiteral("Dispense from stock"), ClinicalButtonVariant::secondary,
        [this] { dispense(); });
    add(QStringLiteral("last-visit"), QStringLiteral("Start from the last visit"), ClinicalButtonVariant::secondary,
        [this] { startFromLastVisit(); });
    add(QStringLiteral("summary"), QStringLiteral("Give the patient a summary"), ClinicalButtonVariant::primary,
        [this] { openSummary(); });
    add(QStringLiteral("addendum"), QStringLiteral("Add an addendum"), ClinicalButtonVariant::secondary, [this] { addAddendum(); })
        ->setBusyLabel(QStringLiteral("Adding"));
    QList<QWidget*> actions;
    // The scaffold gets the same buttons in the order they were added, so the order of the add
    // calls is the order on the page. Which of them show is decided in refresh.
    for (const auto& [key, b] : _buttons)
        actions.append(b);
    return actions;
}

// A sign-in, a sign-out or a roster change while the note is open re-decides who may sign.
void EncounterNoteScreen::followSignIn()
{
    // The listener posts its work to the application object, not to the screen, because the screen
    // may be gone by the time the store calls it. The guarded pointer is tested inside the posted
    // call, after the wait, which is where the screen is used.
    const auto follow = [self = QPointer<EncounterNoteScreen>(this)] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                if (self) {
                    self->_maySign = ClinicActor::maySign(*self->_env.staff);
                    self->refresh();
                }
            },
            Qt::QueuedConnection);
    };
    // The returned ids are kept because the destructor needs them to remove the two listeners.
    _userListener = _env.staff->onCurrentUserChanged(follow);
    _rosterListener = _env.staff->onRosterChanged(follow);
    // The listeners answer to changes, so the state at opening is read here directly.
    _maySign = ClinicActor::maySign(*_env.staff);
}

// The clinic's key phrases, for the boxes' completion.
void EncounterNoteScreen::loadPhrases()
{
    auto env = _env;
    // The phrase source is optional. Without one the list is empty, and an empty list makes expand
    // return at once.
    UiTask::run(this, [env] { return env.phrases ? env.phrases() : QList<KeyPhrase>(); },
                [this](UiTask::Outcome<QList<KeyPhrase>> outcome) {
                    // A failure is not reported: the note can be written without phrases, and
                    // _phrases stays as it was.
                    if (outcome.ok())
                        _phrases = *outcome.value;
                });
}

// The store may live longer than the screen, so both listeners are taken off here and do not pile
// up as notes are opened and closed.
EncounterNoteScreen::~EncounterNoteScreen()
{
    _env.staff->removeCurrentUserListener(_userListener);
    _env.staff->removeRosterListener(_rosterListener);
}

// Decided from the loaded row, so a signature made on another device takes effect here after the
// next load.
bool EncounterNoteScreen::isSigned() const { return EncounterNote::isSigned(_row); }

// The stored mode, not the chip that was pressed last. A new choice shows up here after setMode
// has written it and load has read it back.
ConsultationMode EncounterNoteScreen::mode() const
{
    return ConsultationMode::fromWire(columnText(_row, "consultation_mode"));
}

// The gate for prescribing and dispensing. It needs a visit that was read, an allergy record that
// was read, and an answer in that record that permits prescribing. While a load is running the
// availability is loading, so the answer is false.
bool EncounterNoteScreen::allergyReadyForActions() const
{
    if (_loading || _missing || _loadFailed)
        return false;
    return _availability == ClinicalAllergyAvailability::ready && _allergy.isPrescribingSafe();
}

// Returns null for an unknown key, and refresh uses the result directly, so the keys written there
// must match those in buildActions.
ClinicalButton* EncounterNoteScreen::button(const QString& key) const
{
    for (const auto& [k, b] : _buttons)
        if (k == key)
            return b;
    return nullptr;
}

// Turns a stored ISO 8601 time into local time for display. Null, blank or unreadable input gives
// an empty string.
QString EncounterNoteScreen::formatStamp(const JsonValue& value)
{
    const auto at = ClinicDateUtils::parseIso8601(TextUtils::trim(value.isNull() ? QString() : ValueText::of(value)));
    if (!at)
        return QString();
    const ClinicDateTime local = at->toLocal();
    const QDateTime shown(local.date(), QTime(local.hour(), local.minute(), local.second()));
    // The fixed US English locale keeps month names and AM/PM the same whatever language the
    // desktop uses. A local time of 14:05 prints as "02:05 PM", and the seconds are dropped.
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(shown, QStringLiteral("dd MMM yyyy, hh:mm AP"));
}

QString EncounterNoteScreen::visitStamp(const JsonObject& row)
{
    // The booked clock time lives in appointment_time; the day alone is stored at midnight,
    // which must not print as a visit at "12:00 AM".
    const std::optional<ClinicDateTime> day = AppointmentSchedule::dayOf(row);
    // Without a day there is nothing to print, even if a clock time is stored.
    if (!day)
        return QString();
    const std::optional<ClinicDateTime> at = AppointmentSchedule::timeOf(row, day);
    // A visit with a day but no booked time shows the day alone. With both, the result is the day,
    // a comma and the time.
    if (!at)
        return AppointmentSchedule::dayText(*day);
    return AppointmentSchedule::dayText(*at) + QStringLiteral(", ") + AppointmentSchedule::timeText(*at);
}

// Builds the name and registration part of the signature. Name N, number 123 and council C give
// "N, Reg. No. 123, C", and an empty council leaves out the last part with its comma. sign checks
// the profile with canPrescribe before it uses this line.
QString EncounterNoteScreen::signatureFor(const DoctorProfile& profile)
{
    QString line = TextUtils::trim(profile.doctorName()) + QStringLiteral(", Reg. No. ")
                   + TextUtils::trim(profile.registrationNumber());
    const QString council = TextUtils::trim(profile.registrationCouncil());
    if (!council.isEmpty())
        line += QStringLiteral(", ") + council;
    return line;
}

QString EncounterNoteScreen::statusText() const { return _status->label(); }

QString EncounterNoteScreen::subtitleText() const
{
    // failLoad sets _missing as well as _loadFailed, so the failure has to be tested first.
    // Otherwise a read error would be described as a visit that no longer exists.
    if (_loadFailed)
        return QStringLiteral("This visit could not be read. Verify it before prescribing or dispensing.");
    if (_missing)
        return QStringLiteral("This visit cannot be edited because it is no longer available.");
    if (isSigned())
        return QStringLiteral("Signed and locked. Corrections are added as addenda.");
    return QStringLiteral("Record what happened. Sign it when the consultation ends.");
}

void EncounterNoteScreen::snack(const QString& message, int tone) { ClinicalSnackbar::show(this, message, toneOf(tone)); }

// --- loading

void EncounterNoteScreen::load(bool keepBoxes)
{
    // Gives this load a number that its replies compare with the newest one. If load 5 starts
    // while 4 is waiting, the reply of 4 sees 5 in _loadSequence and is dropped, so an old row
    // cannot replace a newer one.
    const quint64 sequence = ++_loadSequence;
    // The old allergy answer is cleared before the read starts. Prescribing and dispensing are
    // thus disabled during a reload and do not rest on a record that may have changed.
    _allergy = ClinicalAllergyRecord();
    _availability = ClinicalAllergyAvailability::loading;
    _loadFailed = false;
    refresh();
    auto env = _env;
    const QString id = _visitId;
    UiTask::run(this, [env, id] { return env.appointment(id); },
                [this, sequence, keepBoxes](UiTask::Outcome<std::optional<JsonObject>> outcome) {
                    if (sequence != _loadSequence)
                        return;
                    if (!outcome.ok()) {
                        // The failure's type name, never its text (which may carry patient data).
                        HV_DEBUG("EncounterNote: ", QStringLiteral("appointment load failed (")
                                                        + HalvyraError::typeNameOf(outcome.failure) + QStringLiteral(")."));
                        failLoad();
                        return;
                    }
                    const std::optional<JsonObject>& row = *outcome.value;
                    // The read worked but found no row, which means the visit is gone. That is
                    // told apart from a failed read by _loadFailed, which stays false here.
                    _missing = !row;
                    if (row) {
                        applyRow(*row, keepBoxes);
                    } else {
                        _row = JsonObject();
                        _allergy = ClinicalAllergyRecord();
                        _availability = ClinicalAllergyAvailability::unavailable;
                    }
                    // load does not set this flag back to true, so a reload after a save keeps the
                    // note on the page and does not bring back the opening progress line.
                    _loading = false;
                    refresh();
                    // Without a visit there is no patient to look up, so the load ends here. With
                    // one, loadAllergies emits loaded when it is done.
                    if (!row) {
                        ++_loads;
                        Q_EMIT loaded();
                        return;
                    }
                    loadAllergies();
                });
}

void EncounterNoteScreen::failLoad()
{
    _row = JsonObject();
    // A failed read also counts as missing. The methods that test just _missing, such as save,
    // sign and useTemplate, are blocked by it without knowing about _loadFailed.
    _missing = true;
    _loadFailed = true;
    _loading = false;
    _allergy = ClinicalAllergyRecord();
    _availability = ClinicalAllergyAvailability::unavailable;
    refresh();
    ++_loads;
    // loaded is emitted after a failure too, because signConfirmed waits for this signal before it
    // shows its result.
    Q_EMIT loaded();
}

// Takes a freshly read row as the current one. With keepBoxes the row changes but the typed text
// stays, which setMode needs because its reload must not lose a note in progress.
void EncounterNoteScreen::applyRow(const JsonObject& row, bool keepBoxes)
{
    _row = row;
    // A caller that knows only the visit gets the name the visit was booked under.
    if (TextUtils::trim(_patientName).isEmpty()) {
        _patientName = TextUtils::trim(columnText(row, "patient_name"));
        _header->setTitle(_patientName);
    }
    if (keepBoxes)
        return;
    // From here on the boxes match the row, so hasUnsavedText answers false until something else
    // is typed.
    for (int i = 0; i < 4; ++i)
        _boxes[i]->setText(columnText(row, kColumns[i]));
}

void EncounterNoteScreen::loadAllergies()
{
    // Uses the number of the load it belongs to and does not raise it, so a newer load also makes
    // this second reply stale.
    const quint64 sequence = _loadSequence;
    const QString patientId = TextUtils::trim(columnText(_row, "patient_id"));
    // A visit without a patient id has no allergy record to read. The answer is unavailable, which
    // keeps prescribing and dispensing disabled, and the load still ends with loaded.
    if (patientId.isEmpty()) {
        _allergy = ClinicalAllergyRecord();
        _availability = ClinicalAllergyAvailability::unavailable;
        refresh();
        ++_loads;
        Q_EMIT loaded();
        return;
    }
    auto env = _env;
    UiTask::run(this, [env, patientId] { return env.patient(patientId); },
                [this, sequence](UiTask::Outcome<std::optional<JsonObject>> outcome) {
                    // Returns without emitting loaded: the newer load that made this reply stale
                    // ends the chain itself.
                    if (sequence != _loadSequence)
                        return;
                    if (outcome.ok() && *outcome.value) {
                        _allergy = ClinicalAllergyRecord::fromPatientRow(*outcome.value);
                        // A patient row that was found can still lack a usable allergy record. It
                        // then counts as unavailable, the same as a failed read or a patient that
                        // was not found.
                        _availability = _allergy.available() ? ClinicalAllergyAvailability::ready
                                                             : ClinicalAllergyAvailability::unavailable;
                    } else {
                        _allergy = ClinicalAllergyRecord();
                        _availability = ClinicalAllergyAvailability::unavailable;
                    }
                    refresh();
                    // Started without waiting for its answer, so loaded can be emitted before it
                    // is known whether an earlier signed note exists.
                    loadHistory();
                    ++_loads;
                    Q_EMIT loaded();
                });
}

void EncounterNoteScreen::loadHistory()
{
    auto env = _env;
    const QString patientId = TextUtils::trim(columnText(_row, "patient_id"));
    const QString id = _visitId;
    // The current visit's id goes along with the patient's, so that the lookup can tell this visit
    // from the earlier ones.
    UiTask::run(this, [env, patientId, id] { return env.lastSignedNote(patientId, id); },
                [this](UiTask::Outcome<std::optional<JsonObject>> outcome) {
                    // On a failure _firstKnown and _first keep their values, so an unread history
                    // is not taken for an empty one.
                    if (!outcome.ok())
                        return;
                    _firstKnown = true;
                    // No earlier signed note means a first consultation. The advisory depends on
                    // that, so the mode section is rebuilt right after.
                    _first = !*outcome.value;
                    rebuildMode();
                });
}

// --- the page

void EncounterNoteScreen::setBusy(bool busy)
{
    // The note writes set this before they start and clear it as the first thing in their result
    // part, on failure too. The refresh disables the action buttons while it is set.
    _busy = busy;
    refresh();
}

void EncounterNoteScreen::refresh()
{
    // Everything below is worked out anew from the members, so the method can be called at any
    // point after the widgets are built. It changes no note text, so it may run while somebody is
    // typing.
    const bool signedNote = isSigned();
    // Failure and absence are tested before the signature, because the emptied row of a missing
    // visit says nothing about whether its note was signed.
    if (_loadFailed || _missing) {
        _status->setLabel(QStringLiteral("Unavailable"));
        _status->setTone(ClinicalStatusTone::danger);
        _status->setIcon(ClinicalIcon::errorOutline);
    } else if (signedNote) {
        _status->setLabel(QStringLiteral("Signed"));
        _status->setTone(ClinicalStatusTone::success);
        _status->setIcon(ClinicalIcon::taskAlt);
    } else {
        _status->setLabel(QStringLiteral("Draft"));
        _status->setTone(ClinicalStatusTone::info);
        _status->setIcon(ClinicalIcon::editNote);
    }
    _header->setSubtitle(subtitleText());
    _banner->setRecord(_allergy, _availability);

    _progress->setVisible(_loading);
    _missingCard->setVisible(!_loading && _missing);
    if (_loadFailed) {
        _missingCard->setTitle(QStringLiteral("Unable to load visit"));
        _missingText->setText(
            QStringLiteral("This visit could not be read. Prescribing and dispensing are disabled until the visit is available."));
    } else {
        _missingCard->setTitle(QStringLiteral("Unavailable"));
        _missingText->setText(QStringLiteral("This visit is no longer available."));
    }
    // The note, the mode, the addenda and the stock line sit in this one column, so hiding it
    // hides them together while a visit is loading or missing.
    _content->setVisible(!_loading && !_missing);

    _signedCard->setVisible(signedNote);
    if (signedNote)
        _signedText->setText(columnText(_row, "note_signed_by") + u'\n' + formatStamp(_row.value(QStringLiteral("note_signed_at"))));
    _noteSection->setDescription(
        signedNote ? QStringLiteral("This note is signed and cannot be changed.")
                   : dictationHint());
    const QStringList hints{QStringLiteral("What the patient reports"), QStringLiteral("Examination findings"),
                            QStringLiteral("Working diagnosis"), QStringLiteral("Treatment, advice, follow-up")};
    for (int i = 0; i < 4; ++i) {
        // A signed note stays readable in its boxes but cannot be typed into. The hints go as
        // well, so an empty box does not look like one waiting for text.
        _boxes[i]->setReadOnly(signedNote);
        _boxes[i]->setHintText(signedNote ? QString() : hints[i]);
    }
    rebuildMode();
    rebuildAddenda();

    const bool ready = !_loading;
    const auto show = [this](const QString& key, bool shown, bool enabled) {
        ClinicalButton* b = button(key);
        b->setVisible(shown);
        // A button that shows is still disabled while a write runs, whatever the caller passes as
        // enabled.
        b->setEnabled(enabled && !_busy);
    };
    // At most one of draft and signedShown is true, and both are false while loading or when the
    // visit is missing. The buttons for writing and those for a signed note thus do not appear
    // together.
    const bool draft = ready && !signedNote && !_missing;
    const bool signedShown = ready && signedNote && !_missing;
    show(QStringLiteral("save"), draft, true);
    // Where the device asks who is using it, only a signed-in doctor signs: for anybody else the
    // button stays in view, disabled, and says why.
    const QString signRefusal = _maySign ? QString() : ClinicActor::kDoctorMustSign;
    show(QStringLiteral("sign"), draft, _maySign);
    button(QStringLiteral("sign"))->setToolTip(signRefusal);
    button(QStringLiteral("sign"))->setAccessibleDescription(signRefusal);
    _signRefusal->setText(signRefusal);
    _signRefusal->setVisible(draft && !_maySign);
    show(QStringLiteral("template"), draft, true);
    // Shown for an unsigned note even while loading or missing, unlike the draft buttons.
    // allergyReadyForActions is false in those states, so the button is in view but cannot be
    // pressed.
    show(QStringLiteral("prescribe"), !signedNote, allergyReadyForActions());
    // Dispensing needs the store room, which this clinic does not have set up on this device.
    const bool stock = _env.stock && _env.stock->isSetUp();
    // _dispensing disables the button from the press until finishDispense, which covers the waits
    // and dialogs in between when _busy is not set.
    show(QStringLiteral("dispense"), !signedNote, stock && !_dispensing && allergyReadyForActions());
    button(QStringLiteral("dispense"))->setToolTip(stock ? QString() : kStockNotSetUp);
    _stockNote->setVisible(!signedNote && !stock);
    show(QStringLiteral("last-visit"), draft, true);
    show(QStringLiteral("summary"), signedShown, true);
    show(QStringLiteral("addendum"), signedShown, true);
    // _busy does not tell which write is running, so on a draft this button shows progress for a
    // mode change and for signing as well.
    button(QStringLiteral("save"))->setBusy(_busy && draft);
}

// Brings the chips, the advisory card and the contact button in line with the stored mode. refresh
// calls it each time, so the costly part below is skipped when nothing it shows has changed.
void EncounterNoteScreen::rebuildMode()
{
    const bool signedNote = isSigned();
    const ConsultationMode current = mode();
    _modeSection->setDescription(
        signedNote ? current.label()
                   : QStringLiteral("Recorded because it changes what may be prescribed, and because a teleconsultation "
                                    "the record cannot tell from an in-person visit is one nobody can account for "
                                    "afterwards."));
    for (int i = 0; i < _modeChips.size(); ++i) {
        // Chip i stands for the i-th entry of ConsultationMode::values(), because buildModeSection
        // made the chips in that order.
        const bool on = ConsultationMode::values().at(i) == current;
        _modeChips[i]->setChecked(on);
        _modeChips[i]->setEnabled(!signedNote);  // a signed note's mode is fixed
        _modeChips[i]->updateGeometry();          // the check mark widens the chip
    }
    // The card and the contact button are built again only when what they show changes, so
    // that a focused button is not replaced under the keyboard.
    const QString shown = current.wire() + u'|' + QString::number(firstConsultation()) + u'|' + QString::number(_busy);
    // shown joins the mode, the first-consultation answer and the busy flag. When a write starts,
    // the last part goes from 0 to 1, so the contact button is rebuilt disabled, and it is rebuilt
    // again when the write ends.
    if (shown == _modeShown)
        return;
    _modeShown = shown;
    // Stops at one item, so the chip row at index 0 survives. Taking index 1 each time works
    // because the later items move up.
    while (_modeLayout->count() > 1) {
        QLayoutItem* item = _modeLayout->takeAt(1);
        if (item->widget()) {
            item->widget()->hide();
            // The old widgets live on until the event loop deletes them. Clearing their names
            // keeps a lookup by object name from finding an old card or button beside the new one
            // that bears the same name.
            for (QObject* child : item->widget()->findChildren<QObject*>())
                child->setObjectName(QString());
            item->widget()->setObjectName(QString());
            item->widget()->deleteLater();
        }
        delete item;
    }
    // A visit in person needs neither the advisory nor a way to reach the patient, so the section
    // ends with its chips.
    if (current == ConsultationMode::inPerson)
        return;
    _modeLayout->addWidget(advisoryCard());
    // Modes other than audio and in person share the message button, and contactPatient makes the
    // same split when it is pressed.
    const bool audio = current == ConsultationMode::audio;
    auto* contact = new ClinicalButton(audio ? QStringLiteral("Call the patient") : QStringLiteral("Open WhatsApp to the patient"),
                                       ClinicalButtonVariant::secondary, [this] { contactPatient(); });
    contact->setObjectName(QStringLiteral("encounter-note-contact"));
    contact->setIcon(audio ? ClinicalIcon::phone : ClinicalIcon::chat);
    contact->setEnabled(!_busy);
    _modeLayout->addWidget(ShellWidgets::row({contact}));
}

QWidget* EncounterNoteScreen::advisoryCard()
{
    // The advice follows from whether this is a first consultation and from the stored mode. Both
    // are part of the key in rebuildMode, so the card is built again when either changes.
    const TelemedicineAdvisory advisory = TelemedicineAdvisory::forConsultation(firstConsultation(), mode());
    QList<QWidget*> parts;
    parts.append(ShellWidgets::text(QStringLiteral("What may be prescribed"), ShellWidgets::Role::label));
    auto* headline = ShellWidgets::text(advisory.headline(), ShellWidgets::Role::body);
    headline->setObjectName(QStringLiteral("encounter-note-advisory-headline"));
    headline->setWrap(true);
    parts.append(headline);
    // The sentence for a list that has no refusal. The prohibited list has none of its own here
    // and would give an empty line, so its wording has to come from refusalFor.
    const auto description = [](TelemedicineList list) {
        switch (list) {
        case TelemedicineList::listO: return QStringLiteral("Medicines available over the counter. Open in every mode.");
        case TelemedicineList::listA:
            return QStringLiteral("Relatively safe medicines with low potential for abuse. On a first consultation these "
                                  "need a video call; on a follow-up they can be re-prescribed.");
        case TelemedicineList::listB:
            return QStringLiteral("Add-on medicines for a follow-up of a condition already prescribed for. Not for a first "
                                  "consultation.");
        case TelemedicineList::prohibited: break;
        }
        return QString();
    };
    for (TelemedicineList list : {TelemedicineList::listO, TelemedicineList::listA, TelemedicineList::listB,
                                  TelemedicineList::prohibited}) {
        // The chip and the sentence come from two answers of the advisory: allowed() decides
        // between "open" and "not in this consultation", and a refusal, if there is one, takes the
        // place of the description.
        const bool open = advisory.allowed().contains(list);
        auto* chip = new ClinicalStatusChip(telemedicineListLabel(list)
                                                + (open ? QStringLiteral(" — open") : QStringLiteral(" — not in this consultation")),
                                            open ? ClinicalStatusTone::success : ClinicalStatusTone::neutral);
        chip->setObjectName(QStringLiteral("encounter-note-list"));
        const std::optional<QString> refusal = advisory.refusalFor(list);
        auto* sentence = ShellWidgets::text(refusal ? *refusal : description(list), ShellWidgets::Role::small);
        sentence->setObjectName(QStringLiteral("encounter-note-list-sentence"));
        sentence->setWrap(true);
        parts.append(ShellWidgets::row({chip}));
        parts.append(sentence);
    }
    auto* closing = ShellWidgets::text(QStringLiteral("Which category a medicine falls into is your judgement, not this "
                                                      "software's. Nothing here has been checked against what you have "
                                                      "prescribed."),
                                       ShellWidgets::Role::small);
    closing->setWrap(true);
    parts.append(closing);
    auto* card = new ClinicalCard(ShellWidgets::column(parts, 8));
    card->setObjectName(QStringLiteral("encounter-note-advisory"));
    return card;
}

void EncounterNoteScreen::rebuildAddenda()
{
    // The cards are made again from the row at each refresh, so a new addendum appears once the
    // row has been reloaded.
    while (QLayoutItem* item = _addendaLayout->takeAt(0)) {
        if (item->widget()) {
            item->widget()->hide();
            // The names are cleared for the same reason as in rebuildMode: old cards await
            // deletion while new ones with the same name are added.
            for (QObject* child : item->widget()->findChildren<QObject*>())
                child->setObjectName(QString());
            item->widget()->setObjectName(QString());
            item->widget()->deleteLater();
        }
        delete item;
    }
    const QList<JsonObject> entries = EncounterNote::decodeList(_row.value(QStringLiteral("note_addenda")));
    _addendaSection->setVisible(!entries.isEmpty());
    for (const JsonObject& entry : entries) {
        QString author = columnText(entry, "author");
        // An entry that records who entered it is shown under that person's description. The plain
        // author column serves for entries without such a record.
        if (const std::optional<ClinicActor> by = ClinicActor::readFrom(entry, QStringLiteral("entered_by")))
            author = by->describe();
        auto* meta = ShellWidgets::text(author + QStringLiteral(" · ")
                                            + formatStamp(entry.value(QStringLiteral("at"))),
                                        ShellWidgets::Role::small);
        auto* text = ShellWidgets::text(columnText(entry, "text"), ShellWidgets::Role::body);
        text->setWrap(true);
        auto* card = new ClinicalCard(ShellWidgets::column({meta, text}, 4));
        card->setObjectName(QStringLiteral("encounter-note-addendum"));
        _addendaLayout->addWidget(card);
    }
}

// --- writing

bool EncounterNoteScreen::hasUnsavedText() const
{
    // In these states there is nothing of the user's to lose or the boxes cannot be edited, so
    // leaving asks no question. The size test covers the time in the constructor before the boxes
    // are built.
    if (_loading || _missing || _loadFailed || isSigned() || _boxes.size() != 4)
        return false;
    const QStringList typed = trimmedBoxes();
    // Both sides are trimmed, as they are when saving. A stored "rest" and a typed "rest" with a
    // line break after it count as equal, so stray blanks do not raise the question.
    for (int i = 0; i < 4; ++i)
        if (typed.at(i) != TextUtils::trim(columnText(_row, kColumns[i])))
            return true;
    return false;
}

// _busy is passed along, so LeaveWithoutSaving can take a running write into account as well as
// the unsaved text.
bool EncounterNoteScreen::allowsPop() const { return _leave->allowsPop(_busy); }

// Gives the four texts in box order. save and signConfirmed index the result from 0 to 3, which
// holds because buildNoteSection makes exactly four boxes.
QStringList EncounterNoteScreen::trimmedBoxes() const
{
    QStringList out;
    for (ClinicalTextField* box : _boxes)
        out.append(TextUtils::trim(box->text()));
    return out;
}

void EncounterNoteScreen::save()
{
    // The button is disabled in these cases, but the method can also be reached by the shortcut or
    // from code.
    if (_missing || _busy)
        return;
    setBusy(true);
    auto env = _env;
    const QString id = _visitId;
    // The text is read here, before the work starts, so the work part uses its own copy and does
    // not touch the boxes.
    const QStringList boxes = trimmedBoxes();
    UiTask::run(
        this,
        [env, id, boxes] {
            // A device without a stored name saves the note with an empty one and is not refused.
            const QString device = env.setting(QStringLiteral("device_name")).value_or(QString());
            env.saveNote(id, boxes[0], boxes[1], boxes[2], boxes[3], device);
        },
        [this](UiTask::Outcome<void> outcome) {
            setBusy(false);
            if (!outcome.ok()) {
                // There is no reload on this path. It would overwrite the boxes with the stored
                // note, and the typed text that failed to save would be lost.
                snack(refusalText(outcome.failure), int(ClinicalStatusTone::danger));
                return;
            }
            // Reading the row back fills the boxes with what was stored, so the unsaved-text check
            // compares against the new state.
            load(false);
            snack(QStringLiteral("Note saved. It can still be edited until you sign it."), int(ClinicalStatusTone::success));
        });
}

// Leads to a signature in steps: read the doctor's profile, check that it can sign, check who is
// signed in, show the exact line and ask. Nothing is written until signConfirmed runs after a yes.
void EncounterNoteScreen::sign()
{
    if (_missing || _busy)
        return;
    auto env = _env;
    UiTask::run(this, [env] { return env.doctorProfile(); }, [this](UiTask::Outcome<DoctorProfile> outcome) {
        if (!outcome.ok()) {
            snack(refusalText(outcome.failure), int(ClinicalStatusTone::danger));
            return;
        }
        const DoctorProfile& profile = *outcome.value;
        // A profile that may not prescribe gets an explanation and the attempt ends there. The
        // dialog's one button closes it without an answer.
        if (!profile.canPrescribe()) {
            auto* close = new ClinicalButton(QStringLiteral("Close"), ClinicalButtonVariant::secondary);
            ClinicalDialog* dialog = showClinicalDialog(
                this, QStringLiteral("Add your registration number first"), ClinicalDialogKind::destructive, {close},
                QStringLiteral("A signature has to name who signed. Add your name and medical council registration "
                               "number in Settings > Doctor profile."));
            if (dialog)
                closesWith(close, dialog, nullptr);
            return;
        }
        // A device that asks who is using it lets only a signed-in doctor sign, and the line
        // names who that is.
        std::optional<ClinicActor> signer;
        try {
            // The button was enabled from _maySign, but the sign-in may have changed while the
            // profile was being read. The store is asked again, and a refusal arrives as a
            // StateError whose text is shown to the user.
            signer = ClinicActor::requireSigningDoctor(*_env.staff);
        } catch (const StateError& e) {
            auto* close = new ClinicalButton(QStringLiteral("Close"), ClinicalButtonVariant::secondary);
            ClinicalDialog* refused = showClinicalDialog(this, QStringLiteral("A doctor must sign this note"),
                                                         ClinicalDialogKind::destructive, {close},
                                                         QString::fromUtf8(e.what()));
            if (refused)
                closesWith(close, refused, nullptr);
            return;
        }
        // Made before the question, and the same string is shown in the dialog and passed to
        // signConfirmed. The doctor thus agrees to the very line that is sent for storing.
        const QString line = ClinicActor::signatureLine(signatureFor(profile), signer);
        auto* notYet = new ClinicalButton(QStringLiteral("Not yet"), ClinicalButtonVariant::secondary);
        auto* signButton = new ClinicalButton(QStringLiteral("Sign"), ClinicalButtonVariant::destructive);
        ClinicalDialog* dialog = showClinicalDialog(
            this, QStringLiteral("Sign this note?"), ClinicalDialogKind::destructive, {notYet, signButton},
            QStringLiteral("Signing is final. The note cannot be edited afterwards — corrections are added as addenda, "
                           "which is what makes the record defensible.\n\nIt will be signed as:\n")
                + line,
            nullptr, [this, line](std::optional<QVariant> answer) {
                // Closing the dialog without a choice gives no answer and "Not yet" gives false.
                // Neither one signs.
                if (answer && answer->toBool())
                    signConfirmed(line);
            });
        if (dialog) {
            closesWith(notYet, dialog, [] { return QVariant(false); });
            closesWith(signButton, dialog, [] { return QVariant(true); });
        }
    });
}

void EncounterNoteScreen::signConfirmed(const QString& line)
{
    // Another write may have started while the question was open, so the flag is tested again
    // after the answer.
    if (_busy)
        return;
    setBusy(true);
    auto env = _env;
    const QString id = _visitId;
    const QStringList boxes = trimmedBoxes();
    // Saving and signing are two writes: a signature from another device that arrived before the
    // save makes the save refuse, one that arrived between them makes the sign write nothing.
    // Either way the typed text is not signed, and the doctor is told so.
    UiTask::run(
        this,
        [env, id, boxes, line] {
            const QString device = env.setting(QStringLiteral("device_name")).value_or(QString());
            try {
                // Saving comes first so that the signature covers what stands in the boxes now,
                // including text that was not saved before. If the save fails for a reason other
                // than the lock, the exception leaves this work part and signNote is not reached.
                env.saveNote(id, boxes[0], boxes[1], boxes[2], boxes[3], device);
            } catch (const SignedNoteLocked&) {
                // Somebody else's signature is an expected outcome, not an error. It is returned
                // as false, the same answer signNote gives when it writes nothing.
                return false;
            }
            return env.signNote(id, line);
        },
        [this, boxes](UiTask::Outcome<bool> outcome) {
            setBusy(false);
            if (!outcome.ok()) {
                snack(refusalText(outcome.failure), int(ClinicalStatusTone::danger));
                return;
            }
            const bool signedNow = *outcome.value;
            if (signedNow) {
                // The text is now part of the signed note, so nothing is left over to offer as an
                // addendum.
                _unsignedText.clear();
            } else {
                // Keeps the typed note before the reload below replaces the boxes with the signed
                // text. Empty boxes are left out: "cough" under Subjective and "rest" under Plan
                // become the two lines "S: cough" and "P: rest".
                QStringList parts;
                const QStringList prefixes{QStringLiteral("S: "), QStringLiteral("O: "), QStringLiteral("A: "),
                                           QStringLiteral("P: ")};
                for (int i = 0; i < 4; ++i)
                    if (!boxes[i].isEmpty())
                        parts.append(prefixes[i] + boxes[i]);
                // addAddendum puts this into its text field, so the doctor can add the text
                // without typing it again.
                _unsignedText = parts.join(u'\n');
            }
            QPointer<EncounterNoteScreen> self(this);
            // The handler has to disconnect itself, but its connection handle exists just after
            // connect returns. The shared pointer is captured first and filled by the assignment,
            // and both sides then see the same handle.
            auto connection = std::make_shared<QMetaObject::Connection>();
            *connection = connect(this, &EncounterNoteScreen::loaded, this, [this, signedNow, connection] {
                // Makes this a single message: without the disconnect, later loads of the note
                // would show it again. The message waits for the reload because the name of the
                // other signer is in the new row.
                disconnect(*connection);
                if (signedNow)
                    snack(QStringLiteral("Note signed."), int(ClinicalStatusTone::success));
                else
                    snack(QStringLiteral("This note was already signed by ") + columnText(_row, "note_signed_by")
                              + QStringLiteral(". Your text was not signed — add it as an addendum."),
                          int(ClinicalStatusTone::warning));
            });
            // Started after the connection is made, so the loaded signal of this reload cannot be
            // missed.
            load(false);
        });
}

// Asks for the text in a dialog and adds it beneath the signed note. The boxes are not involved,
// and the new entry appears when the row is read back.
void EncounterNoteScreen::addAddendum()
{
    if (_missing || _busy)
        return;
    auto* field = ClinicalTextField::multiline(QStringLiteral("Addendum"), 8, 3);
    field->setObjectName(QStringLiteral("encounter-note-addendum-text"));
    // Text that missed the signature in signConfirmed is offered here first, and it can be edited
    // before it is added.
    if (!_unsignedText.isEmpty())
        field->setText(_unsignedText);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    auto* addButton = new ClinicalButton(QStringLiteral("Add"), ClinicalButtonVariant::primary);
    // The field is handed to the dialog, so the button's handler holds a guarded pointer and gives
    // an empty string if the field no longer exists.
    QPointer<ClinicalTextField> typed(field);
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Add an addendum"), ClinicalDialogKind::information, {cancel, addButton},
        QStringLiteral("The signed note stays as it is. This is added beneath it, with the time and your name."), field,
        [this](std::optional<QVariant> answer) {
            if (!answer)
                return;
            const QString text = answer->toString();
            // A blank addendum is dropped without a message, as is one whose answer arrives while
            // another write is running.
            if (TextUtils::trim(text).isEmpty() || _busy)
                return;
            setBusy(true);
            auto env = _env;
            const QString id = _visitId;
            UiTask::run(
                this,
                [env, id, text] {
                    // The signed-in user is named as the author. Where nobody is signed in, the
                    // name from the doctor profile is used.
                    const std::optional<ClinicActor> actor = ClinicActor::current(*env.staff);
                    const QString author = actor ? actor->name : TextUtils::trim(env.doctorProfile().doctorName());
                    const QString device = env.setting(QStringLiteral("device_name")).value_or(QString());
                    env.addAddendum(id, author, device, text);
                },
                [this, text](UiTask::Outcome<void> outcome) {
                    setBusy(false);
                    if (!outcome.ok()) {
                        snack(refusalText(outcome.failure), int(ClinicalStatusTone::danger));
                        // Reloads after a failure too, so the page shows the row as it is now
                        // stored. The boxes of a signed note hold no typed text that this could
                        // overwrite.
                        load(false);
                        return;
                    }
                    // The kept text is dropped when it was added as it stood, apart from blanks at
                    // the ends. If it was edited or something else was added, it stays and is
                    // offered again.
                    if (TextUtils::trim(text) == TextUtils::trim(_unsignedText))
                        _unsignedText.clear();
                    load(false);
                });
        });
    if (dialog) {
        closesWith(cancel, dialog, nullptr);
        closesWith(addButton, dialog, [typed] { return QVariant(typed ? typed->text() : QString()); });
        field->setFocus();
    }
}

void EncounterNoteScreen::setMode(ConsultationMode next)
{
    // A tap on the mode already stored, or while another write runs, records nothing.
    if (isSigned() || _busy || _missing || _loading || next == mode()) {
        // The pressed chip has already changed its look, so the checks are set back to the stored
        // mode.
        rebuildMode();
        return;
    }
    // Set before the write, so a second press on a chip meanwhile is turned down by the test
    // above.
    setBusy(true);
    auto env = _env;
    const QString id = _visitId;
    // The work part captures the new mode by value. The row is not changed here, so mode() keeps
    // giving the old one until the reload arrives.
    UiTask::run(this, [env, id, next] { env.setMode(id, next); }, [this, next](UiTask::Outcome<void> outcome) {
        setBusy(false);
        if (!outcome.ok()) {
            snack(refusalText(outcome.failure), int(ClinicalStatusTone::danger));
            // Nothing was stored, so the chips go back to the mode that still stands in the row.
            rebuildMode();
            return;
        }
        // The reload keeps what is typed in the boxes: only the row's mode has changed.
        load(true);
        // The consent reminder is for the modes at a distance. A visit in person changes without a
        // message.
        if (!(next == ConsultationMode::inPerson))
            snack(QStringLiteral("Record the patient's consent to being consulted this way — spoken counts."),
                  int(ClinicalStatusTone::info));
    });
}

// --- actions

void EncounterNoteScreen::expand(int index)
{
    // The call was queued, so the state may have changed since the key press: a load can have
    // brought in a signed note, which must not be altered.
    if (_expanding || _phrases.isEmpty() || isSigned())
        return;
    ClinicalPlainTextEdit* editor = _boxes[index]->multilineEditor();
    if (!editor)
        return;
    const QTextCursor cursor = editor->textCursor();
    // With a selection there is no single position at which a phrase was just typed, so nothing is
    // replaced.
    if (cursor.hasSelection())
        return;
    // The result carries the new cursor position first and the whole new text second. No result
    // means there is nothing to expand at the cursor.
    const auto result = KeyPhrases::expand(editor->toPlainText(), cursor.position(), _phrases);
    if (!result)
        return;
    // setText emits textChanged at once, within this call. The flag has to be set before it and
    // cleared after the cursor is back, or the expanded text would be examined again.
    _expanding = true;
    _boxes[index]->setText(result->second);
    // Replacing the text does not leave the cursor where typing should go on, so it is moved
    // explicitly.
    QTextCursor moved = editor->textCursor();
    // The character count of a document includes its closing paragraph mark, so the last valid
    // position is one less. For "abc" the count is 4 and the furthest position is 3, just after
    // the c.
    moved.setPosition(std::min<int>(result->first, editor->document()->characterCount() - 1));
    editor->setTextCursor(moved);
    _expanding = false;
}

// Combines new texts with the boxes by position and keeps what is already there through
// NoteTemplate::merge. A list shorter than four leaves the remaining boxes alone, and nothing is
// stored until the note is saved.
void EncounterNoteScreen::appendToBoxes(const QStringList& texts)
{
    for (int i = 0; i < 4 && i < texts.size(); ++i)
        _boxes[i]->setText(NoteTemplate::merge(_boxes[i]->text(), texts[i]));
}

// Reads the templates, lets the user pick one, has it filled in and adds the sections to the
// boxes. Each step ends quietly if the user backs out.
void EncounterNoteScreen::useTemplate()
{
    if (_busy || _missing || isSigned())
        return;
    auto env = _env;
    UiTask::run(this, [env] { return env.templates(); }, [this](UiTask::Outcome<QList<NoteTemplate>> outcome) {
        if (!outcome.ok()) {
            snack(errorText(outcome.failure), int(ClinicalStatusTone::danger));
            return;
        }
        QList<NoteTemplate> kept;
        // Templates that are not available in general are left out before the buttons are made, so
        // the button numbers refer to kept and not to the full list.
        for (const NoteTemplate& t : *outcome.value)
            if (t.isAvailableInGeneral())
                kept.append(t);
        QList<QWidget*> buttons;
        QList<ClinicalButton*> choices;
        for (const NoteTemplate& t : kept) {
            auto* b = new ClinicalButton(t.title, ClinicalButtonVariant::secondary);
            b->setObjectName(QStringLiteral("encounter-note-template-") + t.id);
            choices.append(b);
            buttons.append(b);
        }
        auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::quiet);
        // Cancel is put last so that the range passed to the column can drop it with end() - 1. It
        // belongs to the dialog's own action row and must not be placed in the list as well.
        buttons.append(cancel);
        ClinicalDialog* dialog = showClinicalDialog(
            this, QStringLiteral("Use a template"), ClinicalDialogKind::information, {cancel},
            QStringLiteral("It fills the boxes below. Nothing is saved until you save it."),
            ShellWidgets::column(QList<QWidget*>(buttons.begin(), buttons.end() - 1), 8),
            [this, kept](std::optional<QVariant> answer) {
                if (!answer)
                    return;
                // The answer is the position of the pressed button, and kept was captured in the
                // same order, so it names the template directly. The range is checked before it is
                // used.
                const int index = answer->toInt();
                if (index < 0 || index >= kept.size() || !_env.fillTemplate)
                    return;
                // Filling in a template may take a while and end after the screen is closed, so
                // the callback holds a guarded pointer and tests it before it touches the boxes.
                QPointer<EncounterNoteScreen> self(this);
                _env.fillTemplate(this, kept.at(index), [self](std::optional<QMap<QString, QString>> sections) {
                    if (!self || !sections || sections->isEmpty())
                        return;
                    // A section the template does not have comes out as an empty string, so the
                    // other three still land in their own boxes.
                    self->appendToBoxes({sections->value(QStringLiteral("subjective")),
                                         sections->value(QStringLiteral("objective")),
                                         sections->value(QStringLiteral("assessment")),
                                         sections->value(QStringLiteral("plan"))});
                    self->snack(QStringLiteral("Template added. Edit it, then save."), int(ClinicalStatusTone::success));
                });
            });
        if (!dialog)
            return;
        closesWith(cancel, dialog, nullptr);
        // i is captured by value, so each button answers with its own number and not with the
        // loop's last one.
        for (int i = 0; i < choices.size(); ++i)
            closesWith(choices[i], dialog, [i] { return QVariant(i); });
    });
}

// Copies the patient's last signed note into the boxes after a confirmation. It reads that note
// again and does not use the answer from loadHistory, which keeps just whether one exists.
void EncounterNoteScreen::startFromLastVisit()
{
    if (_busy || _missing || isSigned())
        return;
    auto env = _env;
    const QString patientId = columnText(_row, "patient_id");
    const QString id = _visitId;
    UiTask::run(this, [env, patientId, id] { return env.lastSignedNote(patientId, id); },
                [this](UiTask::Outcome<std::optional<JsonObject>> outcome) {
                    if (!outcome.ok()) {
                        snack(errorText(outcome.failure), int(ClinicalStatusTone::danger));
                        return;
                    }
                    // The read worked but there is no earlier signed note, which is ordinary for a
                    // new patient, so the tone is info and not danger.
                    if (!*outcome.value) {
                        snack(QStringLiteral("There is no signed visit to copy from yet."), int(ClinicalStatusTone::info));
                        return;
                    }
                    const JsonObject last = **outcome.value;
                    const QString stamp = formatStamp(last.value(QStringLiteral("note_signed_at")));
                    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
                    auto* copy = new ClinicalButton(QStringLiteral("Copy it in"), ClinicalButtonVariant::primary);
                    ClinicalDialog* dialog = showClinicalDialog(
                        this, QStringLiteral("Start from the visit on ") + stamp + u'?', ClinicalDialogKind::information,
                        {cancel, copy},
                        QStringLiteral("That note is copied into the boxes below for you to edit. It is added to anything "
                                       "already written rather than replacing it, and nothing is saved until you save it."),
                        nullptr, [this, last, stamp](std::optional<QVariant> answer) {
                            // The note may have been signed while the question was open, for
                            // example after a reload, so this is tested again before the boxes
                            // change.
                            if (!answer || !answer->toBool() || isSigned())
                                return;
                            appendToBoxes({columnText(last, kColumns[0]), columnText(last, kColumns[1]),
                                           columnText(last, kColumns[2]), columnText(last, kColumns[3])});
                            snack(QStringLiteral("Copied from ") + stamp + QStringLiteral(". Edit it, then save."),
                                  int(ClinicalStatusTone::success));
                        });
                    if (dialog) {
                        closesWith(cancel, dialog, [] { return QVariant(false); });
                        closesWith(copy, dialog, [] { return QVariant(true); });
                    }
                });
}

void EncounterNoteScreen::prescribe()
{
    // The same gate that enables the button is tested again here, so a call from code cannot open
    // the prescription without a readable allergy answer.
    if (!allergyReadyForActions() || _busy || isSigned())
        return;
    ClinicalNavigator* nav = ClinicalNavigator::of(this);
    if (!nav)
        return;
    const PatientHubLauncher& launcher = PatientHubLaunchers::entry(PatientHubScreen::prescription);
    PatientHubLaunch launch;
    launch.patientNumber = columnText(_row, "patient_id");
    launch.patientName = _patientName;
    // The prescription page gets the visit's id and its stored mode along with the patient, so it
    // knows which consultation it belongs to.
    launch.entityId = _visitId;
    launch.consultationMode = mode().wire();
    // Points at this screen's own environment and does not copy it. It is null when the screen was
    // opened without one.
    launch.env = _patientEnv ? &*_patientEnv : nullptr;
    launch.canUsePatient = [] { return true; };
    // Without an opener for this page or without a patient environment, the launcher's placeholder
    // page is pushed instead, so the press still leads somewhere.
    QWidget* page = launcher.open && launch.env ? launcher.open(launch) : PatientHubLaunchers::laterPage(launcher);
    nav->push(page);
}

void EncounterNoteScreen::openSummary()
{
    // The summary is made from the stored row and not from the boxes, so it is offered for a
    // signed note, whose text no longer changes.
    if (_busy || _missing || !isSigned())
        return;
    auto env = _env;
    UiTask::run(
        this,
        [env] {
            // The clinic as its doctor profile names it; the older settings only fill what the
            // profile leaves empty.
            return ClinicIdentity::from(env.doctorProfile ? env.doctorProfile() : DoctorProfile(),
                                        env.setting(QStringLiteral("clinic_name")).value_or(QString()),
                                        env.setting(QStringLiteral("clinic_phone")).value_or(QString()));
        },
        [this](UiTask::Outcome<ClinicIdentity> outcome) {
            if (!outcome.ok()) {
                snack(errorText(outcome.failure), int(ClinicalStatusTone::danger));
                return;
            }
            ClinicalNavigator* nav = ClinicalNavigator::of(this);
            if (!nav)
                return;
            // Built in the result part, where _row is the current row. The page that is pushed
            // receives its own copy and does not follow later changes on this screen.
            const AfterVisitSummary summary = AfterVisitSummary::fromEncounter(
                _row, *outcome.value, _patientName, columnText(_row, "patient_id"), visitStamp(_row));
            nav->push(new AfterVisitSummaryScreen(_env, summary));
        });
}

void EncounterNoteScreen::contactPatient()
{
    if (_busy)
        return;
    // An empty result stands for a number that is missing or cannot be used. The user is then told
    // to repair it, and no call or message is tried.
    const QString phone = PhoneIdentity::canonical(columnText(_row, "patient_mobile"));
    if (phone.isEmpty()) {
        snack(QStringLiteral("This patient's stored phone number is invalid or missing. Repair it before contacting them."),
              int(ClinicalStatusTone::warning));
        return;
    }
    auto env = _env;
    // The mode is taken once, at the press. The choice of channel and the wording of the error
    // thus agree even if the mode changes meanwhile.
    const ConsultationMode m = mode();
    UiTask::run(
        this,
        [env, m, phone] {
            // Audio dials the number. The other modes open a message, which also needs the
            // doctor's name and the mode.
            if (m == ConsultationMode::audio)
                return env.call(phone);
            return env.message(env.doctorProfile().doctorName(), m, phone);
        },
        [this, m](UiTask::Outcome<WhatsAppLaunchResult> outcome) {
            // A throw is treated as a launch that did not open, so there is one error path. If the
            // app opened, nothing is shown.
            const WhatsAppLaunchOutcome result = outcome.ok() ? outcome.value->outcome : WhatsAppLaunchOutcome::openFailed;
            if (result == WhatsAppLaunchOutcome::opened)
                return;
            if (result == WhatsAppLaunchOutcome::invalidPhone)
                snack(QStringLiteral("This patient's stored phone number is invalid. Repair it before contacting them."),
                      int(ClinicalStatusTone::danger));
            else
                snack(m == ConsultationMode::audio ? QStringLiteral("This device could not open a dialler.")
                                                   : QStringLiteral("This device could not open WhatsApp."),
                      int(ClinicalStatusTone::danger));
        });
}

// --- dispensing

void EncounterNoteScreen::recheckAllergiesForDispense(std::function<void(bool safe)> then)
{
    // Reads the allergies again at the time of dispensing, since the record shown on the page may
    // be old by now. then is called once with the result unless the read cannot be made to finish,
    // and the user has been told the reason before it gets false.
    const QString patientId = TextUtils::trim(columnText(_row, "patient_id"));
    if (patientId.isEmpty()) {
        _allergy = ClinicalAllergyRecord();
        _availability = ClinicalAllergyAvailability::unavailable;
        refresh();
        snack(kDispenseAllergyUnavailable, int(ClinicalStatusTone::warning));
        // In this branch then runs before the method returns, while below it runs from the result
        // of a read. Callers must have their state set before they call.
        then(false);
        return;
    }
    auto env = _env;
    UiTask::run(this, [env, patientId] { return env.patient(patientId); },
                [this, then](UiTask::Outcome<std::optional<JsonObject>> outcome) {
                    bool available = false;
                    if (outcome.ok() && *outcome.value) {
                        // The fresh record replaces the one held by the screen, so the banner and
                        // the buttons change with it and not just this one decision.
                        _allergy = ClinicalAllergyRecord::fromPatientRow(*outcome.value);
                        available = _allergy.available();
                    } else {
                        _allergy = ClinicalAllergyRecord();
                    }
                    _availability = available ? ClinicalAllergyAvailability::ready : ClinicalAllergyAvailability::unavailable;
                    // Both parts are needed: a record that is available may still have no recorded
                    // answer. The two cases give different messages, one about reading the record
                    // and one about completing it.
                    const bool safe = available && _allergy.isPrescribingSafe();
                    refresh();
                    if (!safe)
                        snack(available ? kDispenseAllergyUnrecorded : kDispenseAllergyUnavailable,
                              int(ClinicalStatusTone::warning));
                    then(safe);
                });
}

void EncounterNoteScreen::finishDispense()
{
    // Ends one dispensing attempt and enables the button again. Each way out, whether refusal,
    // error, cancel or success, has to come through here, or the button would stay disabled.
    _dispensing = false;
    refresh();
}

// The attempt runs through an allergy check, the list of stock, a choice, a quantity and a second
// allergy check before anything is taken out. _dispensing stays set over the whole chain.
void EncounterNoteScreen::dispense()
{
    // The shared pointer is copied into the later steps, so the store room stays alive for them
    // even if the screen is closed.
    const std::shared_ptr<NoteStockRoom> stock = _env.stock;
    if (_dispensing || _busy || isSigned() || !allergyReadyForActions() || !stock || !stock->isSetUp())
        return;
    // Set before the allergy check, which may call back at once with a refusal that clears it
    // again.
    _dispensing = true;
    refresh();
    recheckAllergiesForDispense([this, stock](bool safe) {
        if (!safe) {
            finishDispense();
            return;
        }
        // Taken before the work starts, so the batches of one offer are all judged against the
        // same moment. The environment's clock is used if there is one, otherwise the system's.
        const ClinicDateTime now = ClinicDateTime::now(_env.clock ? *_env.clock : Clock::system()).toLocal();
        using Offer = QList<std::pair<NoteStockRoom::Item, NoteStockRoom::Batch>>;
        UiTask::run(
            this,
            [stock, now] {
                const QList<NoteStockRoom::Item> items = stock->overview();
                // An item appears in the offer with the one batch it should be issued from. An
                // item without such a batch is left out.
                Offer offer;
                for (const NoteStockRoom::Item& item : items)
                    if (const std::optional<NoteStockRoom::Batch> batch = stock->batchToIssueFrom(item, now))
                        offer.append({item, *batch});
                // The first part tells whether the store room holds any item at all. An empty
                // offer can then be explained as either an empty store room or stock that cannot
                // be issued.
                return std::make_pair(!items.isEmpty(), offer);
            },
            [this, stock](UiTask::Outcome<std::pair<bool, Offer>> outcome) {
                if (!outcome.ok()) {
                    finishDispense();
                    snack(errorText(outcome.failure), int(ClinicalStatusTone::danger));
                    return;
                }
                const auto& [anyItem, offer] = *outcome.value;
                if (offer.isEmpty()) {
                    finishDispense();
                    snack(anyItem ? QStringLiteral("Nothing in the store room can be dispensed — every batch is empty or expired.")
                                  : QStringLiteral("The store room is empty. Add items from Settings."),
                          int(ClinicalStatusTone::info));
                    return;
                }
                offerStock(stock, offer);
            });
    });
}

// Lets the user choose one item from the offer. The attempt goes on to askQuantity or ends in
// finishDispense.
void EncounterNoteScreen::offerStock(std::shared_ptr<NoteStockRoom> stock,
                                     QList<std::pair<NoteStockRoom::Item, NoteStockRoom::Batch>> items)
{
    QList<QWidget*> rows;
    QList<ClinicalButton*> choices;
    for (int i = 0; i < items.size(); ++i) {
        const NoteStockRoom::Item& item = items.at(i).first;
        auto* b = new ClinicalButton(item.name + QStringLiteral(" — ") + QString::number(item.usable) + QStringLiteral(" left"),
                                     ClinicalButtonVariant::secondary);
        b->setObjectName(QStringLiteral("encounter-note-stock-item-") + QString::number(i));
        choices.append(b);
        rows.append(b);
    }
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::quiet);
    QPointer<EncounterNoteScreen> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Dispense from stock"), ClinicalDialogKind::information, {cancel},
        QStringLiteral("The batch closest to its expiry goes first."), ShellWidgets::column(rows, 8),
        [self, stock, items](std::optional<QVariant> answer) {
            if (!self)
                return;
            // Cancel gives no answer, which becomes -1 and so takes the same way out as a number
            // outside the list.
            const int index = answer ? answer->toInt() : -1;
            if (index < 0 || index >= items.size()) {
                self->finishDispense();
                return;
            }
            self->askQuantity(stock, items.at(index).first, items.at(index).second);
        });
    // If no dialog was shown, its callback cannot end the attempt, so that is done here.
    if (!dialog) {
        finishDispense();
        return;
    }
    closesWith(cancel, dialog, nullptr);
    for (int i = 0; i < choices.size(); ++i)
        closesWith(choices[i], dialog, [i] { return QVariant(i); });
}

// Asks how many to take from the chosen batch and records it. The batch was picked when the offer
// was made, and its id is passed on unchanged.
void EncounterNoteScreen::askQuantity(std::shared_ptr<NoteStockRoom> stock, NoteStockRoom::Item item,
                                      NoteStockRoom::Batch batch)
{
    // The sentence grows with what is known about the batch. 12 remaining in batch B7 without an
    // expiry date reads "12 left in batch B7.", and without a batch number just "12 left.".
    QString message = QString::number(batch.remaining) + QStringLiteral(" left");
    if (!batch.number.isEmpty())
        message += QStringLiteral(" in batch ") + batch.number;
    if (batch.expiry)
        message += QStringLiteral(", expires ")
                   + QLocale(QLocale::English, QLocale::UnitedStates).toString(*batch.expiry, QStringLiteral("dd MMM yyyy"));
    message += u'.';
    QString label = QStringLiteral("Quantity");
    // The unit is stored in the singular, so an s is added: "tablet" gives "Quantity (tablets)".
    // Without a unit the label is plain "Quantity".
    if (!item.unit.isEmpty())
        label += QStringLiteral(" (") + item.unit + QStringLiteral("s)");
    auto* field = new ClinicalTextField(label);
    field->setObjectName(QStringLiteral("encounter-note-stock-quantity"));
    field->setKeyboardType(ClinicalKeyboardType::number);
    field->setText(QStringLiteral("1"));
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    auto* confirm = new ClinicalButton(QStringLiteral("Dispense"), ClinicalButtonVariant::primary);
    QPointer<ClinicalTextField> typed(field);
    QPointer<EncounterNoteScreen> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        this, item.name, ClinicalDialogKind::form, {cancel, confirm}, message, field,
        [self, stock, item, batch](std::optional<QVariant> answer) {
            if (!self)
                return;
            if (!answer) {
                self->finishDispense();
                return;
            }
            // toLongLong reports whether the whole text was a number that fits. "3" gives 3, while
            // "1.5", an empty field or a number too large to hold all give 0.
            bool whole = false;
            const qint64 read = TextUtils::trim(answer->toString()).toLongLong(&whole);
            const qint64 quantity = whole ? read : 0;  // the store room refuses what is not at least one
            // The dialogs may have stood open for some time, so the allergies are read once more
            // right before stock is taken. The first check alone would not notice an answer
            // changed in the meantime.
            self->recheckAllergiesForDispense([self, stock, item, batch, quantity](bool safe) {
                if (!self)
                    return;
                if (!safe) {
                    self->finishDispense();
                    return;
                }
                const QString visitId = self->_visitId;
                // Read from the row after the check, so the entry names the patient whose
                // allergies were just looked at.
                const QString patientId = TextUtils::trim(columnText(self->_row, "patient_id"));
                UiTask::run(
                    self.data(),
                    [stock, batch, visitId, item, patientId, quantity] {
                        // Returns a sentence when the store room refuses and nothing when the
                        // stock was recorded. A refusal is therefore a normal result here,
                        // separate from an exception.
                        return stock->dispense(batch.id, visitId, item.id, patientId, quantity);
                    },
                    [self, item, quantity](UiTask::Outcome<std::optional<QString>> outcome) {
                        if (!self)
                            return;
                        // Comes before the messages, so the button is usable again whichever of
                        // the three outcomes follows.
                        self->finishDispense();
                        if (!outcome.ok())
                            self->snack(errorText(outcome.failure), int(ClinicalStatusTone::danger));
                        else if (*outcome.value)
                            self->snack(**outcome.value, int(ClinicalStatusTone::danger));
                        else
                            self->snack(QString::number(quantity) + u' ' + item.name
                                            + QStringLiteral(" recorded against this visit."),
                                        int(ClinicalStatusTone::success));
                    });
            });
        });
    if (!dialog) {
        finishDispense();
        return;
    }
    closesWith(cancel, dialog, nullptr);
    closesWith(confirm, dialog, [typed] { return QVariant(typed ? typed->text() : QString()); });
    // The focus goes into the field once the dialog holds it, so the suggested 1 can be changed
    // from the keyboard at once.
    field->setFocus();
}
