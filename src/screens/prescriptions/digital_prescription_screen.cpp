/*
 * Builds the form for writing a prescription by hand, fills it from a favourite or the patient's
 * last prescription, and saves it. The medicines live in _rows, one Row per card, and are turned
 * into MedicineItem values whenever the form is read. Reads and writes go through UiTask, whose
 * callbacks update the shared state (_allergy, _availability, _favourites, _lastPrescription) and
 * then refresh the widgets that depend on it. Save depends on that state: refreshSaveEnabled
 * switches the button, and generateAndSave checks the allergy answer, the medicines and the signer
 * again before it writes.
 */
#include "screens/prescriptions/digital_prescription_screen.h"

#include "runtime/state_error.h"
#include "services/clinic_users/clinic_actor.h"
#include "services/clinic_users/clinic_user_store.h"

#include "screens/prescriptions/prescription_pdf.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/shell_widgets.h"
#include "utils/clinic_date_time.h"
#include "utils/clinic_date_utils.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_adaptive_row.h"
#include "widgets/clinical/clinical_allergy_banner.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_icon_button.h"
#include "widgets/clinical/clinical_line_edit.h"
#include "widgets/clinical/clinical_navigator.h"
#include "screens/leave_without_saving.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QCoreApplication>
#include <QBoxLayout>
#include <QKeyEvent>
#include <QLocale>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>

namespace {

// Does nothing when the dialog is already gone or has no navigator above it, so a late press is
// harmless. An empty value reaches the dialog's result callback as no answer, which the callbacks
// here treat as a cancel.
void popDialog(QWidget* dialog, std::optional<QVariant> value)
{
    if (dialog)
        if (auto* nav = ClinicalNavigator::of(dialog))
            nav->popRouteOf(dialog, std::move(value));
}

QString text(const JsonValue& value) { return ValueText::of(value); }

// The two allergy refusals are kept apart: this one is for a record that was read but does not
// allow prescribing, the next for a record that could not be read or a patient row that was not
// found.
const QString kAllergyUnrecorded = QStringLiteral(
    "Cannot save until the allergy answer is recorded as known or no known. Verify before prescribing.");
const QString kAllergyUnavailable =
    QStringLiteral("Cannot save until the allergy record is available. Verify allergies before prescribing.");
const QString kMedicineRequired = QStringLiteral("Add at least one medicine before saving.");

}  // namespace

// One medicine card: its fields, its catalogue link and its open search list.
struct DigitalPrescriptionScreen::Row {
    // The Row is a plain struct that the screen deletes by hand, while the card and the widgets
    // inside it are deleted by Qt through deleteLater. For a short while a hidden card can
    // therefore outlive its Row.
    ClinicalCard* card = nullptr;
    ClinicalTextLabel* heading = nullptr;
    ClinicalIconButton* remove = nullptr;
    ClinicalTextField* name = nullptr;
    ClinicalTextField* dosage = nullptr;
    ClinicalTextField* duration = nullptr;
    ClinicalTextField* instructions = nullptr;
    QWidget* options = nullptr;
    QVBoxLayout* optionList = nullptr;
    // Runs parallel to optionCards: the same index means the same suggestion, so both are filled
    // and emptied together. A list that is not empty is also what eventFilter takes as a sign that
    // the suggestions are open.
    QList<JsonObject> optionRows;
    QList<ClinicalCard*> optionCards;
    // Index into optionRows of the suggestion that Enter would pick, or -1 when there is none.
    int highlighted = -1;
    // Number of the latest search started for this row. An answer that carries another number is
    // out of date and is dropped.
    int serial = 0;
    // The catalogue link has no field on the form. It comes from a picked suggestion or from a
    // stored prescription, and itemOf hands it on together with the visible texts.
    std::optional<QString> drugId;
    std::optional<QString> composition;
    std::optional<QString> selectedName;
};

// The widgets are built first, then the staff listeners are registered, then the first row is
// added, and the loads start last. The order matters: addRow writes to the count chip and
// refreshFavourites to the repeat and favourite buttons, so these must exist before either is
// called.
DigitalPrescriptionScreen::DigitalPrescriptionScreen(PrescriptionScreensEnvironment env, QString patientId,
                                                     QString patientName, std::optional<ConsultationMode> mode,
                                                     QWidget* parent)
    : QWidget(parent), _env(std::move(env)), _patientId(std::move(patientId)), _patientName(std::move(patientName)),
      _mode(mode)
{
    setObjectName(QStringLiteral("digital-prescription-screen"));
    _leave = std::make_unique<LeaveWithoutSaving>(
        this,
        LeaveWithoutSaving::Question{QStringLiteral("Leave without saving the prescription?"),
                                     QStringLiteral("What you wrote in this prescription has not been saved. Keep writing "
                                                    "and press Save prescription, or leave and lose it."),
                                     QStringLiteral("Keep writing"), QStringLiteral("prescription-leave-confirm")},
        [this] { return hasUnsavedContent(); });

    // Shows the loading state with an empty record until loadAllergies puts the answer in.
    _banner = new ClinicalAllergyBanner(ClinicalAllergyRecord(), ClinicalAllergyAvailability::loading);
    _banner->setObjectName(QStringLiteral("clinical-allergy-banner"));

    // Start from a previous prescription.
    _repeat = new ClinicalButton(QString(), ClinicalButtonVariant::secondary, [this] { repeatLastPrescription(); });
    _repeat->setObjectName(QStringLiteral("prescription-repeat-last"));
    _repeat->setIcon(ClinicalIcon::eventRepeat);
    // Both the button and the row around it start hidden. refreshFavourites shows them once the
    // lookup has found an earlier prescription, so the card has no gap for a patient without one.
    _repeat->hide();
    _favouritesBox = new QWidget;
    _favouritesLayout = new QVBoxLayout(_favouritesBox);
    _favouritesLayout->setContentsMargins(0, 0, 0, 0);
    _saveFavourite = new ClinicalButton(QStringLiteral("Save current as favourite"), ClinicalButtonVariant::secondary,
                                        [this] { saveAsFavourite(); });
    _saveFavourite->setObjectName(QStringLiteral("prescription-save-favourite"));
    _saveFavourite->setBusyLabel(QStringLiteral("Saving favourite"));
    _repeatRow = ShellWidgets::row({_repeat});
    _repeatRow->hide();
    auto* favouritesCard = new ClinicalCard(ShellWidgets::column({_repeatRow, _favouritesBox, ShellWidgets::row({_saveFavourite})}, 12));
    auto* favourites = new ClinicalSection(QStringLiteral("Start from a previous prescription"), favouritesCard);
    favourites->setDescription(QStringLiteral("This patient's last prescription, and the ones you write often. Applying "
                                              "any of them replaces everything below."));
    favourites->setObjectName(QStringLiteral("prescription-favourites-section"));

    // Clinical notes.
    _complaint = ClinicalTextField::multiline(QStringLiteral("Chief complaint"), 4, 2);
    _complaint->setObjectName(QStringLiteral("prescription-complaint"));
    _diagnosis = ClinicalTextField::multiline(QStringLiteral("Diagnosis"), 4, 2);
    _diagnosis->setObjectName(QStringLiteral("prescription-diagnosis"));
    auto* notes = new ClinicalSection(QStringLiteral("Clinical notes"), ShellWidgets::column({_complaint, _diagnosis}, 12));
    notes->setDescription(QStringLiteral("Capture the reason for consultation and working diagnosis."));

    // Medicines.
    _medicineWarningText = ShellWidgets::text(QString(), ShellWidgets::Role::body);
    _medicineWarning = new ClinicalCard(_medicineWarningText);
    _medicineWarning->setTitle(QStringLiteral("Medicine required"));
    _medicineWarning->setTone(ClinicalCardTone::warning);
    _medicineWarning->setObjectName(QStringLiteral("prescription-medicine-required"));
    _medicineWarning->hide();
    auto* rowBox = new QWidget;
    _rowList = new QVBoxLayout(rowBox);
    _rowList->setContentsMargins(0, 0, 0, 0);
    _rowList->setSpacing(12);
    auto* add = new ClinicalButton(QStringLiteral("Add medicine"), ClinicalButtonVariant::secondary, [this] { addMedicine(); });
    add->setIcon(ClinicalIcon::add);
    add->setObjectName(QStringLiteral("prescription-add-medicine"));
    auto* medicines = new ClinicalSection(QStringLiteral("Medicines"), ShellWidgets::column({_medicineWarning, rowBox}, 12));
    medicines->setDescription(QStringLiteral("Keep dosage, duration, and instructions grouped with each medicine."));
    medicines->setTrailing(add);

    // Advice.
    _notes = ClinicalTextField::multiline(QStringLiteral("Advice / notes"), 6, 3);
    _notes->setObjectName(QStringLiteral("prescription-notes"));
    auto* advice = new ClinicalSection(QStringLiteral("Advice"), _notes);
    advice->setDescription(QStringLiteral("Add follow-up guidance or precautions shown on the prescription."));

    auto* page = _page = new ClinicalScaffold(ShellWidgets::column({_banner, favourites, notes, medicines, advice}, 24));
    auto* header = new ClinicalPageHeader(QStringLiteral("Digital prescription"));
    header->setEyebrow(QStringLiteral("PRESCRIPTION"));
    header->setSubtitle(_patientName + QStringLiteral(" \u00B7 add clinical notes and medicine instructions."));
    // Created without a label; renumber fills it through refreshHeader as soon as the first row is
    // added.
    _chip = new ClinicalStatusChip(QString(), ClinicalStatusTone::info);
    _chip->setObjectName(QStringLiteral("prescription-medicine-count"));
    header->setStatus(_chip);
    page->setHeader(header);
    _save = new ClinicalButton(QStringLiteral("Save prescription"), ClinicalButtonVariant::primary, [this] { generateAndSave(); });
    _save->setIcon(ClinicalIcon::save);
    _save->setBusyLabel(QStringLiteral("Saving prescription"));
    _save->setObjectName(QStringLiteral("prescription-save"));
    page->setActions({_save});
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    // Enter in a one-line field picks a medicine; Ctrl+Enter saves from anywhere.
    for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        // One shortcut is for the main Return key and one for the keypad's Enter. They work while
        // the focus is anywhere inside this screen, and since they do not go through the button,
        // they have to ask it whether saving is allowed at present.
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (_save->isActionEnabled())
                generateAndSave();
        });
    }

    // A sign-in, a sign-out or a roster change while the page is open re-decides who may save.
    const auto follow = [self = QPointer<DigitalPrescriptionScreen>(this)] {
        // The work is posted to the application object, so it runs on that object's thread in a
        // later turn of the event loop, wherever the listener was called from. The screen can be
        // destroyed before that turn comes, which is why the pointer is tested inside the posted
        // function and not before posting.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                if (self) {
                    self->_maySign = ClinicActor::maySign(*self->_env.staff);
                    self->refreshSaveEnabled();
                }
            },
            Qt::QueuedConnection);
    };
    // The returned ids are kept because the destructor needs them to remove exactly these two
    // listeners.
    _userListener = _env.staff->onCurrentUserChanged(follow);
    _rosterListener = _env.staff->onRosterChanged(follow);
    // Read after the listeners are in place, so a change that happens in between still reaches the
    // screen.
    _maySign = ClinicActor::maySign(*_env.staff);

    // The form opens with one blank medicine. Outside the moment in which applyStoredPrescription
    // swaps the rows, it never has fewer than one, as removeMedicine refuses to take the last.
    addRow(MedicineItem());
    refreshFavourites();
    refreshSaveEnabled();
    loadFavourites();
    loadLastPrescription();
    loadAllergies();
}

DigitalPrescriptionScreen::~DigitalPrescriptionScreen()
{
    // The listeners go first, so no staff change is reported for a screen that is being taken
    // down. qDeleteAll then frees only the Row structs; their cards are children in the widget
    // tree and are deleted by the QWidget destructor, which runs after this body.
    _env.staff->removeCurrentUserListener(_userListener);
    _env.staff->removeRosterListener(_rosterListener);
    qDeleteAll(_rows);
}

QString DigitalPrescriptionScreen::groupCountText(int count)
{
    // Only 1 takes the singular: 1 gives "1 medicine group", while 0 and 3 give "0 medicine
    // groups" and "3 medicine groups".
    return QString::number(count) + QStringLiteral(" medicine ") + (count == 1 ? QStringLiteral("group") : QStringLiteral("groups"));
}

QString DigitalPrescriptionScreen::formatPrescriptionDate(const JsonValue& value)
{
    // A written_at at noon on 2024-03-05 becomes "05 Mar 2024". The day is taken after conversion
    // to local time, so a moment close to midnight can fall on the neighbouring day. The English
    // locale is fixed, so month names do not follow the computer's language. A value that cannot
    // be parsed gives words that still fit the sentence "Repeat the prescription from ...".
    const auto parsed = ClinicDateUtils::parseIso8601(TextUtils::trim(text(value)));
    if (!parsed)
        return QStringLiteral("the last visit");
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(parsed->toLocal().date(), QStringLiteral("dd MMM yyyy"));
}

// --- loads ---------------------------------------------------------------------------------

void DigitalPrescriptionScreen::loadFavourites(std::function<void()> then)
{
    // The task works on this copy and does not reach into the screen. Without a favourites store
    // it answers with an empty list.
    auto favourites = _env.favourites;
    UiTask::run(
        this, [favourites] { return favourites ? favourites->list() : QList<PrescriptionFavourite>(); },
        [this, then](UiTask::Outcome<QList<PrescriptionFavourite>> outcome) {
            // When the read fails the list already on screen is kept. The refresh, the signal and
            // the caller's continuation run either way, and storeFavourite depends on that to end
            // its busy state.
            if (outcome.ok())
                _favourites = std::move(*outcome.value);
            refreshFavourites();
            Q_EMIT favouritesLoaded();
            if (then)
                then();
        });
}

void DigitalPrescriptionScreen::loadLastPrescription()
{
    auto read = _env.lastPrescriptionFor;
    const QString id = _patientId;
    UiTask::run(
        this, [read, id] { return read ? read(id) : std::nullopt; },
        [this](UiTask::Outcome<std::optional<JsonObject>> outcome) {
            // A failed lookup is treated like a patient without an earlier prescription: the
            // repeat button stays hidden and no error is shown.
            _lastPrescription = outcome.ok() ? *outcome.value : std::nullopt;
            // Set on failure as well, as it only records that the lookup has ended.
            _lastPrescriptionLookedUp = true;
            refreshFavourites();
            Q_EMIT lastPrescriptionLoaded();
        });
}

void DigitalPrescriptionScreen::loadAllergies()
{
    auto read = _env.getPatient;
    const QString id = _patientId;
    UiTask::run(
        this, [read, id] { return read(id); },
        [this](UiTask::Outcome<std::optional<JsonObject>> outcome) {
            if (outcome.ok()) {
                // Ready takes three things: the read succeeded, the patient row exists, and the
                // record built from it is available. If one of them is missing the state is
                // unavailable, and Save stays disabled.
                _allergy = ClinicalAllergyRecord::fromPatientRow(*outcome.value);
                _availability = outcome.value->has_value() && _allergy.available() ? ClinicalAllergyAvailability::ready
                                                                                  : ClinicalAllergyAvailability::unavailable;
            } else {
                _allergy = ClinicalAllergyRecord();
                _availability = ClinicalAllergyAvailability::unavailable;
            }
            // The record is passed on only when it is ready. Otherwise the banner gets an empty
            // one along with the state, so it cannot present an incomplete record as the patient's
            // answer.
            _banner->setRecord(_availability == ClinicalAllergyAvailability::ready ? _allergy : ClinicalAllergyRecord(),
                               _availability);
            refreshSaveEnabled();
            Q_EMIT allergiesLoaded();
        });
}

bool DigitalPrescriptionScreen::allergyReadyForSave() const
{
    // A record that could be read is not enough; its answer must also allow prescribing.
    // generateAndSave applies the same test to a fresh read, so an enabled button does not settle
    // the matter by itself.
    return _availability == ClinicalAllergyAvailability::ready && _allergy.isPrescribingSafe();
}

void DigitalPrescriptionScreen::refreshSaveEnabled()
{
    // Where the device asks who is using it, a prescription is a signed-in doctor's: for anybody
    // else Save stays in view, disabled, and says why.
    const QString refusal = _maySign ? QString() : ClinicActor::kDoctorMustSign;
    _save->setToolTip(refusal);
    _save->setAccessibleDescription(refusal);
    // Four conditions must hold together: no save is running by either flag, the allergy record
    // allows it, and the current user may sign. Whatever changes one of them has to call this
    // method again, because the button keeps the callback it was last given.
    const bool enabled = !_saving && !_saveInFlight && allergyReadyForSave() && _maySign;
    // An empty callback is what disables the button. The Ctrl+Enter shortcut asks isActionEnabled,
    // so it follows the same decision.
    _save->setOnPressed(enabled ? std::function<void()>([this] { generateAndSave(); }) : std::function<void()>());
}

void DigitalPrescriptionScreen::refreshHeader() { _chip->setLabel(groupCountText(int(_rows.size()))); }

void DigitalPrescriptionScreen::refreshFavourites()
{
    // The section is rebuilt from the current state on each call, so callers change the state
    // first and then call this. The repeat button appears only after the lookup has ended and
    // found something.
    if (_lastPrescriptionLookedUp && _lastPrescription) {
        _repeat->setLabel(QStringLiteral("Repeat the prescription from ") +
                          formatPrescriptionDate(_lastPrescription->value(QStringLiteral("written_at"))));
        _repeat->show();
        _repeatRow->show();
    } else {
        _repeatRow->hide();
    }
    // While a favourite is being saved, the repeat button and the favourite buttons carry no
    // callback, so the form cannot be replaced from here until the save and the reload after it
    // are over.
    _repeat->setOnPressed(_savingFavourite ? std::function<void()>() : std::function<void()>([this] { repeatLastPrescription(); }));
    for (ClinicalButton* chip : std::as_const(_favouriteChips))
        chip->deleteLater();
    _favouriteChips.clear();
    // takeAt hands over the layout item, which must be deleted here. The widget inside it is not
    // owned by the item and is deleted separately, in a later turn of the event loop, so an event
    // it is still handling can finish.
    while (QLayoutItem* item = _favouritesLayout->takeAt(0)) {
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
    if (_favourites.isEmpty()) {
        _favouritesLayout->addWidget(
            ShellWidgets::text(QStringLiteral("No favourites yet. Build a prescription below and save it."), ShellWidgets::Role::muted));
    } else {
        QList<QWidget*> chips;
        for (const PrescriptionFavourite& favourite : std::as_const(_favourites)) {
            auto* chip = new ClinicalButton(favourite.name, ClinicalButtonVariant::secondary);
            chip->setObjectName(QStringLiteral("prescription-favourite"));
            chip->setAccessibleDescription(QStringLiteral("Apply favourite ") + favourite.name);
            if (!_savingFavourite)
                chip->setOnPressed([this, favourite] {
                    // The favourite is captured by value, because a later load replaces
                    // _favourites while this button may still be on screen or waiting for its
                    // deletion.
                    applyStoredPrescription(favourite.complaint, favourite.diagnosis, favourite.medicineMaps(),
                                            u'"' + favourite.name + QStringLiteral("\" applied. Check it against this patient."),
                                            favourite.notes);
                });
            _favouriteChips << chip;
            chips << chip;
        }
        _favouritesLayout->addWidget(ShellWidgets::row(chips, 8));
    }
    _saveFavourite->setBusy(_savingFavourite);
}

// --- rows ----------------------------------------------------------------------------------

DigitalPrescriptionScreen::Row* DigitalPrescriptionScreen::addRow(const MedicineItem& item)
{
    // The callbacks below hold this bare pointer, so it must not be used once the Row is deleted.
    // removeMedicine and the search answer both check that the pointer is still in _rows before
    // they read from it.
    auto* row = new Row;
    row->heading = ShellWidgets::text(QString(), ShellWidgets::Role::label);
    row->remove = new ClinicalIconButton(ClinicalIcon::deleteOutline, QString(), [this, row] { removeMedicine(row); });
    row->remove->setObjectName(QStringLiteral("prescription-remove-medicine"));
    row->name = new ClinicalTextField(QStringLiteral("Medicine name"));
    row->name->setObjectName(QStringLiteral("prescription-medicine-name"));
    row->name->setHintText(QStringLiteral("Search medicines or enter a custom name"));
    row->name->setIcon(ClinicalIcon::search);
    auto* clear = new ClinicalIconButton(ClinicalIcon::close, QStringLiteral("Clear medicine name"), [row, this] {
        row->name->setText(QString());
        hideOptions(row);
    });
    clear->setObjectName(QStringLiteral("prescription-clear-medicine-name"));
    row->name->setSuffix(clear);
    row->name->setOnChanged([this, row](const QString&) { search(row); });
    // The filter sits on the inner editor, where the key events arrive, so the arrow keys, Enter
    // and Escape can be handled for the suggestion list before the editor sees them.
    if (ClinicalLineEdit* editor = row->name->lineEditor())
        editor->installEventFilter(this);
    row->dosage = new ClinicalTextField(QStringLiteral("Dosage"));
    row->dosage->setHintText(QStringLiteral("For example, 1-0-1"));
    row->dosage->setObjectName(QStringLiteral("prescription-dosage"));
    row->duration = new ClinicalTextField(QStringLiteral("Duration"));
    row->duration->setHintText(QStringLiteral("For example, 5 days"));
    row->duration->setObjectName(QStringLiteral("prescription-duration"));
    row->instructions = new ClinicalTextField(QStringLiteral("Instructions"));
    row->instructions->setHintText(QStringLiteral("For example, after food"));
    row->instructions->setObjectName(QStringLiteral("prescription-instructions"));
    row->options = new QWidget;
    row->options->setObjectName(QStringLiteral("prescription-medicine-options"));
    row->optionList = new QVBoxLayout(row->options);
    row->optionList->setContentsMargins(0, 0, 0, 0);
    row->optionList->setSpacing(4);
    row->options->hide();
    // Dosage and duration side by side while the card is at least 560 wide (its content, inside
    // the card's 16 px padding, 528), one above the other on a narrower card.
    auto* pair = new ClinicalAdaptiveRow(row->dosage, row->duration, 560 - 32);
    pair->setObjectName(QStringLiteral("prescription-dosage-duration"));
    pair->setStretch(1, 1);
    pair->setSpacing(12, 12);
    pair->setTrailAlignment(Qt::AlignTop, Qt::Alignment());
    row->card = new ClinicalCard(ShellWidgets::column(
        {ShellWidgets::row({row->heading, row->remove}, 8), row->name, row->options, pair, row->instructions}, 12));
    row->card->setObjectName(QStringLiteral("prescription-medicine-card"));

    row->name->setText(item.name);
    row->dosage->setText(item.dosage);
    row->duration->setText(item.duration);
    row->instructions->setText(item.instructions);
    // The link is copied straight into the Row, since no widget shows it. Without these lines a
    // medicine from a stored prescription would lose its catalogue id as soon as the form is read
    // back.
    row->drugId = item.drugId;
    row->composition = item.composition;
    row->selectedName = item.selectedName;
    // The row joins _rows before renumber runs, as the headings, the remove buttons and the count
    // in the header are all worked out from that list.
    _rows << row;
    _rowList->addWidget(row->card);
    renumber();
    return row;
}

void DigitalPrescriptionScreen::renumber()
{
    // Numbers follow the position, not the order of creation: after the second of three medicines
    // is removed, "Medicine 3" becomes "Medicine 2". This has to run after each change of _rows.
    for (qsizetype i = 0; i < _rows.size(); ++i) {
        Row* row = _rows.at(i);
        const QString n = QString::number(i + 1);
        row->heading->setText(QStringLiteral("Medicine ") + n);
        row->remove->setToolTip(QStringLiteral("Remove medicine ") + n);
        row->remove->setAccessibleName(QStringLiteral("Remove medicine ") + n);
        // The only row shows no remove button, which matches the refusal in removeMedicine.
        row->remove->setVisible(_rows.size() > 1);
    }
    refreshHeader();
}

void DigitalPrescriptionScreen::addMedicine()
{
    // The request for a medicine is taken down as soon as the doctor starts to add one; the next
    // save checks again.
    setMedicineError(std::nullopt);
    Row* row = addRow(MedicineItem());
    row->name->setFocus();
}

void DigitalPrescriptionScreen::removeMedicine(Row* row)
{
    // The last row stays, and a pointer that is no longer in the list is ignored. The second test
    // only compares addresses, so it is valid even for a Row that has been deleted.
    if (_rows.size() <= 1 || !_rows.contains(row))
        return;
    _rows.removeOne(row);
    // The call comes from a button inside this very card, so the card may not be deleted on the
    // spot. It is hidden at once and deleted when control is back in the event loop, while the Row
    // can go immediately.
    row->card->hide();
    row->card->deleteLater();
    delete row;
    renumber();
}

void DigitalPrescriptionScreen::clearRows()
{
    // Leaves the form with no rows at all and does not update the count. The caller has to add at
    // least one row afterwards, as applyStoredPrescription does.
    for (Row* row : std::as_const(_rows)) {
        row->card->hide();
        row->card->deleteLater();
        delete row;
    }
    _rows.clear();
}

MedicineItem DigitalPrescriptionScreen::itemOf(const Row* row) const
{
    // The texts are taken as typed, with no trimming. Code that stores or compares them trims for
    // itself.
    MedicineItem item;
    item.name = row->name->text();
    item.dosage = row->dosage->text();
    item.duration = row->duration->text();
    item.instructions = row->instructions->text();
    item.drugId = row->drugId;
    item.composition = row->composition;
    item.selectedName = row->selectedName;
    return item;
}

QList<MedicineItem> DigitalPrescriptionScreen::medicines() const
{
    // Blank rows are included, in the order of the cards. Where only real medicines count, the
    // caller filters with hasName.
    QList<MedicineItem> out;
    for (const Row* row : _rows)
        out << itemOf(row);
    return out;
}

// --- catalogue search ----------------------------------------------------------------------

void DigitalPrescriptionScreen::search(Row* row)
{
    const QString typed = row->name->text();
    // The counter is shared by all rows, so no two searches have the same number. If "pa" starts
    // search 7 and "par" starts search 8, the answer to 7 finds row->serial at 8 and is dropped.
    // The number goes up even for an empty field, so clearing the text also discards an answer
    // under way.
    const int serial = ++_searchSerial;
    row->serial = serial;
    if (TextUtils::trim(typed).isEmpty() || !_env.searchDrugs) {
        hideOptions(row);
        return;
    }
    auto searchDrugs = _env.searchDrugs;
    // Becomes null once the card is deleted. Until then the _rows check catches a removed row, and
    // the serial check covers a new Row that happens to get the old address, because its number
    // cannot match.
    QPointer<ClinicalCard> card(row->card);
    UiTask::run(
        this, [searchDrugs, typed] { return searchDrugs(typed); },
        [this, row, card, serial](UiTask::Outcome<QList<JsonObject>> outcome) {
            // A row removed meanwhile, or a newer search of it, drops this answer.
            if (!card || !_rows.contains(row) || row->serial != serial)
                return;
            // A failed search is shown like one without results: the list closes and the typed
            // name stays as a custom one.
            showOptions(row, outcome.ok() ? *outcome.value : QList<JsonObject>());
        });
}

void DigitalPrescriptionScreen::showOptions(Row* row, const QList<JsonObject>& options)
{
    clearOptions(row);
    row->optionRows = options;
    for (qsizetype i = 0; i < options.size(); ++i) {
        const JsonObject& option = options.at(i);
        // A composition that is missing and one that is null are both shown as "Generic". This is
        // display text only; pick reads the option itself and leaves the composition unset in
        // those cases.
        const QString composition = option.contains(QStringLiteral("composition")) &&
                                            !option.value(QStringLiteral("composition")).isNull()
                                        ? text(option.value(QStringLiteral("composition")))
                                        : QStringLiteral("Generic");
        auto* title = ShellWidgets::text(text(option.value(QStringLiteral("name"))), ShellWidgets::Role::label);
        auto* subtitle = ShellWidgets::text(composition, ShellWidgets::Role::muted);
        auto* type = ShellWidgets::text(text(option.value(QStringLiteral("type"))), ShellWidgets::Role::small);
        auto* line = new QWidget;
        auto* h = new QHBoxLayout(line);
        h->setContentsMargins(0, 0, 0, 0);
        h->addWidget(ShellWidgets::column({title, subtitle}, 2), 1);
        h->addWidget(type);
        auto* card = new ClinicalCard(line);
        card->setObjectName(QStringLiteral("prescription-medicine-option"));
        card->setPadding(QMargins(12, 8, 12, 8));
        card->setSemanticLabel(text(option.value(QStringLiteral("name"))));
        const int index = int(i);
        // Only the index is captured. It fits as long as this list is the one shown, and pick
        // checks it against the current optionRows before using it.
        card->setOnTap([this, row, index] { pick(row, index); });
        row->optionCards << card;
        row->optionList->addWidget(card);
    }
    row->options->setVisible(!options.isEmpty());
    // The first suggestion is selected straight away, so Enter picks it without an arrow key. For
    // an empty list the index is -1.
    highlight(row, options.isEmpty() ? -1 : 0);
    Q_EMIT optionsShown(int(_rows.indexOf(row)), int(options.size()));
}

void DigitalPrescriptionScreen::clearOptions(Row* row)
{
    // pick can be running from the tap of one of these cards, so they are hidden now and deleted
    // later. The hiding also takes them out of the layout's height at once.
    for (ClinicalCard* card : std::as_const(row->optionCards)) {
        card->hide();
        card->deleteLater();
    }
    row->optionCards.clear();
    row->optionRows.clear();
    row->highlighted = -1;
}

void DigitalPrescriptionScreen::hideOptions(Row* row)
{
    // Read before anything is hidden, as the page is to be settled only if the list was really
    // taking up room.
    const bool open = row->options->isVisible();
    clearOptions(row);
    row->options->hide();
    // A list that opens is laid out up the page at once; one that closes gives its room back
    // one layout per turn, the cards beside it stretching into that room meanwhile and moving
    // the name the doctor is looking at. The page takes its shorter height now instead.
    if (open)
        _page->settleScrolling(row->options);
}

void DigitalPrescriptionScreen::highlight(Row* row, int index)
{
    row->highlighted = index;
    // No card has index -1, so passing -1 clears the selection everywhere.
    for (qsizetype i = 0; i < row->optionCards.size(); ++i)
        row->optionCards.at(i)->setSelected(i == index);
}

void DigitalPrescriptionScreen::pick(Row* row, int index)
{
    if (index < 0 || index >= row->optionRows.size())
        return;
    // A copy is needed here: hideOptions empties optionRows further down, and composition and id
    // are read from the option after that.
    const JsonObject option = row->optionRows.at(index);
    const auto optional = [&](const char* key) -> std::optional<QString> {
        // A missing key and a null value both give no value, so a catalogue row without an id
        // leaves drugId unset instead of holding an empty string.
        const JsonValue* v = option.find(QString::fromLatin1(key));
        return v && !v->isNull() ? std::optional<QString>(text(*v)) : std::nullopt;
    };
    const QString name = optional("name").value_or(QString());
    // The page stays where it is: the focus goes back to the name before the picked card goes
    // (a deleted focus would hand it on to a field far down the form, and the page would follow
    // it), and the scroll position is kept through the shorter layout.
    QScrollArea* area = _page->pageScroll();
    const int kept = area ? area->verticalScrollBar()->value() : 0;
    row->name->setFocus();
    hideOptions(row);
    ++_searchSerial;  // an answer still under way for the typed text is not shown
    row->serial = _searchSerial;
    row->name->setText(name);
    row->selectedName = name;
    row->composition = optional("composition");
    row->drugId = optional("id");
    if (area) {
        // Set twice: once now, and once more after the waiting events, because the layout can
        // still change the scroll range after this method returns. The timer is bound to the
        // scroll area, so it is dropped if the area is destroyed first.
        area->verticalScrollBar()->setValue(kept);
        QPointer<QScrollArea> guard(area);
        QTimer::singleShot(0, area, [guard, kept] {
            if (guard)
                guard->verticalScrollBar()->setValue(kept);
        });
    }
}

bool DigitalPrescriptionScreen::eventFilter(QObject* watched, QEvent* event)
{
    // While the suggestions are open Escape closes them: it is not the shortcut that leaves the
    // page (and the prescription written so far with it).
    if (event->type() == QEvent::ShortcutOverride) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier)
            for (const Row* row : std::as_const(_rows))
                if (watched == row->name->lineEditor() && !row->optionRows.isEmpty()) {
                    // Accepting the ShortcutOverride makes Qt deliver Escape as a normal key press
                    // instead of firing a shortcut. That key press then comes through this filter
                    // again and closes the list in the switch below.
                    event->accept();
                    return true;
                }
    }
    if (event->type() == QEvent::KeyPress)
        for (Row* row : std::as_const(_rows)) {
            // Only the row whose editor has the key and whose suggestions are open takes part. In
            // all other cases the arrows, Enter and Escape keep their usual meaning.
            if (watched != row->name->lineEditor() || row->optionRows.isEmpty())
                continue;
            const auto* key = static_cast<QKeyEvent*>(event);
            const int n = int(row->optionRows.size());
            switch (key->key()) {
            case Qt::Key_Down:
                // Wraps around at both ends. With three suggestions, Down from index 2 gives (2 +
                // 1) % 3 = 0, and Up from index 0 gives (0 - 1 + 3) % 3 = 2. Adding n matters
                // because -1 % 3 is -1 in C++. n is at least 1 here, as empty lists were skipped
                // above.
                highlight(row, (row->highlighted + 1) % n);
                return true;
            case Qt::Key_Up:
                highlight(row, (row->highlighted - 1 + n) % n);
                return true;
            case Qt::Key_Return:
            case Qt::Key_Enter:
                // With Ctrl held, Enter means save, so it must not pick a suggestion that happens
                // to be highlighted.
                if (key->modifiers() & Qt::ControlModifier)
                    return false;
                pick(row, row->highlighted);
                return true;
            case Qt::Key_Escape:
                hideOptions(row);
                return true;
            default:
                // Letters and other keys go on to the editor, where a changed name starts the next
                // search.
                return false;
            }
        }
    return QWidget::eventFilter(watched, event);
}

// --- applying a stored prescription ----------------------------------------------------------

void DigitalPrescriptionScreen::applyStoredPrescription(const QString& complaint, const QString& diagnosis,
                                                        const QList<JsonObject>& medicines, const QString& message,
                                                        const QString& notes)
{
    // The whole form is replaced, not merged: texts that are empty in the stored prescription also
    // clear what was typed. The favourites and the repeated prescription both come through here.
    _complaint->setText(complaint);
    _diagnosis->setText(diagnosis);
    _notes->setText(notes);
    clearRows();
    for (const JsonObject& map : medicines)
        addRow(MedicineItem::fromMap(map));
    // A stored prescription without medicines still leaves one blank card to write in.
    if (_rows.isEmpty())
        addRow(MedicineItem());
    renumber();
    setMedicineError(std::nullopt);
    ClinicalSnackbar::show(this, message, ClinicalStatusTone::success);
}

void DigitalPrescriptionScreen::repeatLastPrescription()
{
    if (!_lastPrescription)
        return;
    const QString date = formatPrescriptionDate(_lastPrescription->value(QStringLiteral("written_at")));
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    auto* repeat = new ClinicalButton(QStringLiteral("Repeat it"), ClinicalButtonVariant::primary);
    repeat->setObjectName(QStringLiteral("prescription-repeat-confirm"));
    QPointer<DigitalPrescriptionScreen> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Repeat the prescription from ") + date + u'?', ClinicalDialogKind::information, {cancel, repeat},
        QStringLiteral("Everything below is replaced with what this patient was prescribed then. Check it against today "
                       "before you save \u2014 allergies, dose and anything that has changed since."),
        nullptr, [self, date](std::optional<QVariant> result) {
            // The dialog can be dismissed without an answer, Cancel answers false, and the screen
            // may be gone by then. The stored prescription is checked again as well, since it was
            // tested before the dialog opened and this runs after it.
            if (!self || !result || !result->toBool() || !self->_lastPrescription)
                return;
            const JsonObject& last = *self->_lastPrescription;
            QList<JsonObject> medicines;
            // Entries that are not objects are skipped. If none remain, the form ends up with a
            // single blank medicine.
            for (const JsonValue& element : last.value(QStringLiteral("medicines")).toArray())
                if (element.isObject())
                    medicines << element.toObject();
            self->applyStoredPrescription(text(last.value(QStringLiteral("complaint"))),
                                          text(last.value(QStringLiteral("diagnosis"))), medicines,
                                          QStringLiteral("Repeated from ") + date + QStringLiteral(". Check it against today."),
                                          text(last.value(QStringLiteral("notes"))));
        });
    // The buttons are created before the dialog that they close, so their callbacks can only be
    // set once it exists. The guarded pointer turns a press after the dialog is gone into a no-op.
    QPointer<QWidget> d(dialog);
    cancel->setOnPressed([d] { popDialog(d, QVariant(false)); });
    repeat->setOnPressed([d] { popDialog(d, QVariant(true)); });
}

// --- favourites ----------------------------------------------------------------------------

void DigitalPrescriptionScreen::saveAsFavourite()
{
    if (_savingFavourite)
        return;
    auto* field = new ClinicalTextField(QStringLiteral("Name this prescription"));
    field->setObjectName(QStringLiteral("prescription-favourite-name"));
    field->setHintText(QStringLiteral("URTI adult, Paediatric fever..."));
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    auto* save = new ClinicalButton(QStringLiteral("Save favourite"), ClinicalButtonVariant::primary);
    save->setObjectName(QStringLiteral("prescription-favourite-confirm"));
    QPointer<DigitalPrescriptionScreen> self(this);
    QWidget* route = showClinicalDialogRoute(
        [&](QWidget*) -> QWidget* {
            return new ClinicalDialog(ClinicalDialogKind::form, QStringLiteral("Save as favourite"),
                                      QStringLiteral("Keeps this complaint, diagnosis, advice and medicine list so you can "
                                                     "apply it again. No patient details are saved."),
                                      field, {cancel, save});
        },
        this, true, [self](std::optional<QVariant> result) {
            // No result means that the dialog was cancelled. A name made up only of spaces is
            // empty after trimming and also stores nothing.
            if (!self || !result)
                return;
            const QString name = TextUtils::trim(result->toString());
            if (!name.isEmpty())
                self->storeFavourite(name);
        });
    QPointer<QWidget> d(route);
    QPointer<ClinicalTextField> f(field);
    cancel->setOnPressed([d] { popDialog(d, std::nullopt); });
    // Shared by the button and by Enter in the name field, so both close the dialog with the same
    // trimmed name.
    const auto submit = [d, f] { popDialog(d, QVariant(f ? TextUtils::trim(f->text()) : QString())); };
    save->setOnPressed(submit);
    field->setOnSubmitted([submit](const QString&) { submit(); });
    field->setFocus();
}

void DigitalPrescriptionScreen::storeFavourite(const QString& name)
{
    // Stays true through the save and the reload that follows. Until then saveAsFavourite returns
    // at once, and refreshFavourites shows the button as busy.
    _savingFavourite = true;
    refreshFavourites();
    PrescriptionFavourite favourite;
    favourite.name = name;
    favourite.complaint = TextUtils::trim(_complaint->text());
    favourite.diagnosis = TextUtils::trim(_diagnosis->text());
    favourite.notes = TextUtils::trim(_notes->text());
    // Rows without a name are left out, and from the others only the four visible texts are
    // passed, trimmed. The catalogue id, composition and selected name of the row are not.
    for (const Row* row : std::as_const(_rows))
        if (const MedicineItem item = itemOf(row); item.hasName())
            favourite.medicines.append({TextUtils::trim(item.name), TextUtils::trim(item.dosage), TextUtils::trim(item.duration),
                                        TextUtils::trim(item.instructions)});
    auto favourites = _env.favourites;
    UiTask::run(
        this, [favourites, favourite] { return favourites && favourites->save(favourite); },
        [this, name](UiTask::Outcome<bool> outcome) {
            // No store, a refusal by the store and an exception all count as not saved.
            const bool saved = outcome.ok() && *outcome.value;
            // The list is read again even after a failed save. Its continuation runs whether or
            // not that read succeeds, so the busy state ends in either case and the message
            // appears over the refreshed list.
            loadFavourites([this, saved, name] {
                _savingFavourite = false;
                refreshFavourites();
                if (saved)
                    ClinicalSnackbar::show(this, QStringLiteral("Saved as \"") + name + QStringLiteral("\"."),
                                           ClinicalStatusTone::success);
                else
                    ClinicalSnackbar::show(this, QStringLiteral("That favourite was not saved."), ClinicalStatusTone::danger);
            });
        });
}

// --- save ----------------------------------------------------------------------------------

void DigitalPrescriptionScreen::setMedicineError(std::optional<QString> error)
{
    _medicineError = std::move(error);
    // No error empties the text and hides the card, so one call sets or clears the whole warning.
    _medicineWarningText->setText(_medicineError.value_or(QString()));
    _medicineWarning->setVisible(_medicineError.has_value());
}

JsonObject DigitalPrescriptionScreen::buildPrescriptionData() const
{
    PrescriptionDocument::Draft draft{_patientId, _patientName, _mode, _complaint->text(), _diagnosis->text(),
                                      _notes->text(), medicines()};
    // A clock from the environment takes precedence over the system clock, here and in
    // generateAndSave. The signer is not part of this result; generateAndSave adds it to the data
    // it builds itself.
    return PrescriptionDocument::build(draft, ClinicDateTime::now(_env.clock ? *_env.clock : Clock::system()));
}

void DigitalPrescriptionScreen::generateAndSave()
{
    // A save runs in two tasks: the allergy read with the checks after it, then the writing. The
    // flag is set before the first starts and cleared by finishSave, so a second press in between
    // does nothing. Each way out calls finishSave and then emits saveFinished.
    if (_saveInFlight)
        return;
    _saveInFlight = true;
    _saving = true;
    _save->setBusy(true);
    refreshSaveEnabled();
    auto read = _env.getPatient;
    const QString id = _patientId;
    // The allergy answer is read again at the moment of saving.
    UiTask::run(
        this, [read, id] { return read(id); },
        [this](UiTask::Outcome<std::optional<JsonObject>> outcome) {
            // safe decides whether the save goes on, available which message is shown. A record
            // that was read but does not allow prescribing gives available true and safe false,
            // hence kAllergyUnrecorded; a failed read leaves both false, hence
            // kAllergyUnavailable.
            bool safe = false;
            bool available = false;
            if (outcome.ok()) {
                _allergy = ClinicalAllergyRecord::fromPatientRow(*outcome.value);
                available = outcome.value->has_value() && _allergy.available();
                safe = available && _allergy.isPrescribingSafe();
            } else {
                _allergy = ClinicalAllergyRecord();
            }
            _availability = available ? ClinicalAllergyAvailability::ready : ClinicalAllergyAvailability::unavailable;
            _banner->setRecord(available ? _allergy : ClinicalAllergyRecord(), _availability);
            if (!safe) {
                ClinicalSnackbar::show(this, available ? kAllergyUnrecorded : kAllergyUnavailable, ClinicalStatusTone::warning);
                finishSave();
                Q_EMIT saveFinished(false);
                return;
            }
            // The form is read only now, so anything typed during the allergy read is included.
            // From here on the draft is fixed, and later edits do not reach what is written.
            PrescriptionDocument::Draft draft{_patientId, _patientName, _mode, _complaint->text(), _diagnosis->text(),
                                              _notes->text(), medicines()};
            if (!PrescriptionDocument::hasMedicine(draft)) {
                setMedicineError(kMedicineRequired);
                ClinicalSnackbar::show(this, kMedicineRequired, ClinicalStatusTone::warning);
                finishSave();
                Q_EMIT saveFinished(false);
                return;
            }
            setMedicineError(std::nullopt);
            // A prescription is signed: on a device that asks who is using it, by a signed-in
            // doctor, whom the stored prescription and its page name.
            std::optional<ClinicActor> signer;
            try {
                // Asked again although the button was enabled, because _maySign is a copy that
                // follows staff changes by one turn of the event loop.
                signer = ClinicActor::requireSigningDoctor(*_env.staff);
            } catch (const StateError&) {
                ClinicalSnackbar::show(this, ClinicActor::kDoctorMustSign, ClinicalStatusTone::warning);
                finishSave();
                Q_EMIT saveFinished(false);
                return;
            }
            // One moment is used for the data, the stored row and the title of the PDF. With
            // separate readings, a save around midnight could carry two different dates.
            const ClinicDateTime now = ClinicDateTime::now(_env.clock ? *_env.clock : Clock::system());
            JsonObject data = PrescriptionDocument::build(draft, now);
            // Must come before the row is built, because the row is made from this data and would
            // otherwise lack the signer.
            ClinicActor::addTo(data, QStringLiteral("issued_by"), signer);
            const PrescriptionDocument::Row row = PrescriptionDocument::row(draft, data, now);
            QStringList names;
            for (const MedicineItem& item : std::as_const(draft.medicines))
                if (item.hasName())
                    names << TextUtils::trim(item.name);
            // The task below gets copies of all it needs and touches neither the widgets nor the
            // screen.
            auto save = _env.saveDocument;
            auto addCustom = _env.addCustomDrug;
            auto fileCopy = _env.fileCopy;
            auto readProfile = _env.doctorProfile;
            auto readSignature = _env.doctorSignature;
            const QString title = PrescriptionPdf::fileName(data, now.toLocal().date());
            UiTask::run(
                this,
                [save, addCustom, fileCopy, readProfile, readSignature, row, data, title, names] {
                    // The prescription is written first, and its result is what the task returns.
                    // If it is false, no PDF is filed and no name is added; if save throws,
                    // neither step is reached and the outcome is a failure.
                    const bool written = save(row);
                    // The PDF it is issued with is filed now, naming the doctor of this moment;
                    // without a complete profile it is filed at its first print instead.
                    if (written && fileCopy && readProfile) {
                        // The prescription is on file by now, so whatever goes wrong with its PDF
                        // is logged and swallowed. If it escaped, the doctor would be told that
                        // the save had failed and might write the prescription a second time.
                        try {
                            const DoctorProfile profile = readProfile();
                            if (profile.canPrescribe()) {
                                // A signature that cannot be read leaves the line to sign by hand.
                                QImage signature;
                                try {
                                    // A missing reader or an answer without an image gives a null
                                    // QImage, the same as a signature that could not be read.
                                    if (readSignature)
                                        signature = readSignature().value_or(QImage());
                                } catch (const std::exception&) {
                                    DebugLog::print(QStringView(), QStringLiteral("Doctor's signature not read."));
                                }
                                (void)fileCopy(row.id, row.patientId, title, PrescriptionPdf::pdf(data, profile, title, signature));
                            }
                        } catch (...) {
                            DebugLog::print(QStringView(), QStringLiteral("Digital prescription copy not filed."));
                        }
                    }
                    // Typed names join the catalogue only once the prescription is on file.
                    if (written && addCustom)
                        for (const QString& name : names) {
                            // The try is inside the loop, so one name that fails does not keep the
                            // following ones out of the catalogue.
                            try {
                                addCustom(name);
                            } catch (...) {
                                // A name that did not join the catalogue is not the prescription's failure.
                            }
                        }
                    return written;
                },
                [this](UiTask::Outcome<bool> written) {
                    // An exception and a plain false are told apart: the first is logged by its
                    // type name and asks for another try, the second says that nothing was added
                    // to the record.
                    if (!written.ok()) {
                        DebugLog::print(QStringView(), QStringLiteral("Digital prescription save failed (") +
                                                           HalvyraError::typeNameOf(written.failure) + QStringLiteral(")."));
                        ClinicalSnackbar::show(this, QStringLiteral("Could not save the prescription. Please try again."),
                                               ClinicalStatusTone::danger);
                    } else if (!*written.value) {
                        ClinicalSnackbar::show(this,
                                               QStringLiteral("This prescription was not saved. Nothing was added to the "
                                                              "patient record."),
                                               ClinicalStatusTone::danger);
                    }
                    // Runs before the page is popped, so _saving, which allowsPop reads, is
                    // already false. After a failure the page stays open with its content, ready
                    // for another attempt. After a success, true goes to the navigator as the
                    // page's result.
                    finishSave();
                    const bool saved = written.ok() && *written.value;
                    Q_EMIT saveFinished(saved);
                    if (saved)
                        if (ClinicalNavigator* nav = ClinicalNavigator::of(this))
                            nav->popRouteOf(this, QVariant(true));
                });
        });
}

void DigitalPrescriptionScreen::finishSave()
{
    // Reverses what generateAndSave sets at its start. Both flags must be cleared before
    // refreshSaveEnabled, which reads them and would otherwise leave Save disabled.
    _saveInFlight = false;
    _saving = false;
    _save->setBusy(false);
    refreshSaveEnabled();
}

bool DigitalPrescriptionScreen::hasUnsavedContent() const
{
    // Spaces do not count as content, nor does the blank medicine the page opens with. Texts
    // filled in from a favourite or an earlier prescription do count, just like typed ones.
    for (const ClinicalTextField* field : {_complaint, _diagnosis, _notes})
        if (field && !TextUtils::trim(field->text()).isEmpty())
            return true;
    for (const MedicineItem& item : medicines())
        for (const QString* text : {&item.name, &item.dosage, &item.duration, &item.instructions})
            if (!TextUtils::trim(*text).isEmpty())
                return true;
    return false;
}

// The saving state is passed at the moment of asking, while the written content is looked up
// through the callback given to _leave in the constructor.
bool DigitalPrescriptionScreen::allowsPop() const { return _leave->allowsPop(_saving); }
