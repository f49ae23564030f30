/*
 * Builds the form's five sections, holds what has been typed or chosen, and converts it to and
 * from PatientFormValues. Text fields are registered under their column names, and loading,
 * reading and the links between fields go through that map. Gender, the allergy flag and the
 * national ID have state of their own beside the widgets, because what a widget shows can differ
 * from what is to be saved. The page loads with setValues() and setStoredNationalId(), checks with
 * validate() and reads back with values() and nationalIdForSave(). Pincode lookup, reading a
 * scanned code and saving are only requested here, through signals.
 */
#include "screens/patients/patient_form_sections.h"

#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/health_identifiers.h"
#include "services/pincode_directory.h"
#include "utils/clinic_form_utils.h"
#include "utils/date_slash_formatter.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_choice_field.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace {

const QString kNkdaSubtitle = QStringLiteral(
    "Only after asking. Left off, the record says \"not asked yet\" \u2014 which is the truth until then.");

// Converts between the text field's editing value and the formatter's own type. The cursor travels
// both ways, because an inserted slash moves it.
ClinicalInputFormatter dateSlashFormatter()
{
    return [](const TextEditingValue& before, const TextEditingValue& after) {
        const auto out = DateSlashFormatter::formatEditUpdate({before.text, before.cursor}, {after.text, after.cursor});
        return TextEditingValue{out.text, out.cursor};
    };
}

// A control that shares a row with fields: a blank caption in the field label's style above
// it, so that it starts level with the boxes of the fields beside it, not with their labels.
QWidget* besideFields(QWidget* control)
{
    auto* block = new QWidget;
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* caption = new ClinicalTextLabel(QStringLiteral(" "), &ClinicalTextField::labelStyle);
    // The blank caption is there for alignment alone, so screen readers are told to skip it.
    caption->setHiddenFromAccessibility(true);
    column->addWidget(caption);
    column->addSpacing(8);
    column->addWidget(control);
    return block;
}

}  // namespace

PatientFieldGrid::PatientFieldGrid(const QList<QWidget*>& fields, QWidget* parent) : QWidget(parent)
{
    for (QWidget* f : fields)
        _fields.append(f);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(16);
    // Has to follow the creation of the grid, because arrange() casts layout() without a check.
    // Two columns are a starting point; the first resize event settles the real number.
    arrange(2);
}

// Places the fields again row by row. The early return matters because this runs on each resize,
// and the work is needed only when the number of columns changes.
void PatientFieldGrid::arrange(int columns)
{
    if (columns == _columns)
        return;
    _columns = columns;
    auto* grid = static_cast<QGridLayout*>(layout());
    // All fields leave the grid before any is added again, so none is left in a cell of the former
    // arrangement.
    for (const auto& f : _fields)
        if (f)
            grid->removeWidget(f);
    // `i` counts only the fields that still exist, so a missing one leaves no gap. With two
    // columns three fields land at (0,0), (0,1) and (1,0); with one column they land in rows 0 to
    // 2.
    int i = 0;
    for (const auto& f : _fields) {
        if (!f)
            continue;
        grid->addWidget(f, i / columns, i % columns, Qt::AlignTop);
        ++i;
    }
    // Goes over both columns even when one is in use: column 1 must get its stretch set back to 0,
    // or the empty column would go on claiming half the width.
    for (int c = 0; c < 2; ++c)
        grid->setColumnStretch(c, c < columns ? 1 : 0);
}

void PatientFieldGrid::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Measures the grid's own width, not the window's: 600 gives two columns, 599 gives one.
    arrange(event->size().width() >= 600 ? 2 : 1);
}

// _mode and _clock are set before the builders run, since several of them read the mode. After
// this every field that setNoKnownDrugAllergies(), onDobEdited() and applyPincodePlace() look up
// by key exists, which is why they use the result without a null check.
PatientFormSections::PatientFormSections(Mode mode, std::shared_ptr<const Clock> clock, QWidget* parent)
    : QWidget(parent), _mode(mode), _clock(std::move(clock))
{
    setObjectName(QStringLiteral("patient-form-sections"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(24);
    // In reading order: the fields are made, and so reached by Tab, in this order.
    _sections << buildIdentitySection();
    _sections << buildContactSection();
    _sections << buildDemographicsSection();
    _sections << buildAddressSection();
    _sections << buildClinicalSection();
    for (QWidget* s : _sections)
        column->addWidget(s);
}

QWidget* PatientFormSections::buildIdentitySection()
{
    auto* name = textField(QStringLiteral("patient_name"), QStringLiteral("Patient name"));
    name->setIcon(ClinicalIcon::person);
    name->setValidator([](const QString& t) -> std::optional<QString> {
        // Judged on the trimmed text, so a name made of blanks counts as missing.
        if (TextUtils::trim(t).isEmpty())
            return QStringLiteral("Name is required");
        return std::nullopt;
    });
    auto* number = textField(QStringLiteral("patient_number"), QStringLiteral("Patient ID"));
    // The number is not typed here; the page writes it through field("patient_number").
    number->setReadOnly(true);
    // Empty until the registration has filed the patient: Tab and Enter go past it.
    if (_mode == Mode::registration && number->editor())
        number->editor()->setFocusPolicy(Qt::ClickFocus);
    return section(QStringLiteral("Identity"), QStringLiteral("The name and stable identifier used across the app."),
                   {name, number});
}

QWidget* PatientFormSections::buildContactSection()
{
    auto phone = [this](const QString& key, const QString& label, bool required) {
        // `required` is captured by value because the validator lives on after this builder has
        // returned. The message passed on matters for the first number below, the one that is
        // required.
        auto* f = addField(key, ClinicalTextField::phone(label, [required](const QString& t) {
                               return ClinicFormUtils::validatePhone(t, required, QStringLiteral("Mobile number is required"));
                           }));
        f->setInputAction(ClinicalInputAction::next);
        return f;
    };
    auto* mobile = phone(QStringLiteral("mobile_number"), QStringLiteral("Mobile number"), true);
    auto* secondary = phone(QStringLiteral("secondary_mobile"), QStringLiteral("Secondary mobile"), false);
    auto* contact = phone(QStringLiteral("contact_number"), QStringLiteral("Contact number"), false);
    auto* email = textField(QStringLiteral("email_address"), QStringLiteral("Email address"));
    email->setKeyboardType(ClinicalKeyboardType::email);
    return section(QStringLiteral("Contact"),
                   QStringLiteral("Primary and optional ways for the clinic to reach this patient."),
                   {mobile, secondary, contact, email});
}

QWidget* PatientFormSections::buildGenderField()
{
    QList<ClinicalChoice> genders;
    // The same three strings are compared in setGender(). A choice added here has to be added
    // there too, or a stored value of that kind would show as no choice.
    for (const QString& g : {QStringLiteral("Male"), QStringLiteral("Female"), QStringLiteral("Other")}) {
        ClinicalChoice choice;
        choice.value = g;
        choice.label = g;
        genders << choice;
    }
    _gender = new ClinicalChoiceField(QStringLiteral("Gender"), genders, ClinicalChoicePresentation::dropdown);
    _gender->setObjectName(QStringLiteral("gender"));
    _gender->setValue(_genderValue.isEmpty() ? std::nullopt : std::optional<QVariant>(QVariant(_genderValue)));
    // The choice is kept in _genderValue, which values() reads, and is handed back to the control
    // so that both agree.
    _gender->setOnChanged([this](std::optional<QVariant> v) {
        if (!v)
            return;  // a cleared choice is ignored
        _genderValue = v->toString();
        _gender->setValue(v);
    });
    return _gender;
}

// These fields exist in the edit form alone. In a registration the list is empty, the two keys are
// missing from values(), and _readAbhaButton is not created.
QList<QWidget*> PatientFormSections::abhaFields()
{
    if (_mode != Mode::edit)
        return {};
    auto* abhaNumber = textField(QStringLiteral("abha_number"), QStringLiteral("ABHA number (optional)"));
    abhaNumber->setKeyboardType(ClinicalKeyboardType::number);
    abhaNumber->setValidator([](const QString& t) -> std::optional<QString> {
        // Optional means that blank text passes; anything else must have the right form. The
        // address below follows the same pattern.
        if (TextUtils::trim(t).isEmpty() || HealthIdentifiers::looksLikeAbhaNumber(t))
            return std::nullopt;
        return QStringLiteral("An ABHA number is 14 digits");
    });
    auto* abhaAddress = textField(QStringLiteral("abha_address"), QStringLiteral("ABHA address (optional)"));
    abhaAddress->setValidator([](const QString& t) -> std::optional<QString> {
        if (TextUtils::trim(t).isEmpty() || HealthIdentifiers::looksLikeAbhaAddress(t))
            return std::nullopt;
        return QStringLiteral("Looks like name@abdm");
    });
    _readAbhaButton = new ClinicalButton(QStringLiteral("Read a scanned ABHA code"), ClinicalButtonVariant::secondary,
                                         [this] { Q_EMIT readAbhaRequested(); });
    _readAbhaButton->setObjectName(QStringLiteral("read-abha-code"));
    return {abhaNumber, abhaAddress, besideFields(_readAbhaButton)};
}

// Returns the bare field for a registration, and for an edit a block with the replace button under
// it. Either way the field is registered as "national_id", so the other methods find it in the
// same manner.
QWidget* PatientFormSections::nationalIdField()
{
    auto* aadhar = textField(QStringLiteral("national_id"), QStringLiteral("Aadhaar number (last 4 digits kept)"));
    aadhar->setKeyboardType(ClinicalKeyboardType::number);
    aadhar->setObscureText(true);
    // Reads _nationalId each time it runs, so one validator serves the locked and the open field.
    // While a number is on file the text is only its display form and must not be checked as a
    // typed number; a value that needs replacing fails until replaceNationalId() clears the
    // record.
    aadhar->setValidator([this](const QString& t) -> std::optional<QString> {
        if (_nationalId.onFile)
            return _nationalId.needsReplacement ? std::optional<QString>(QString::fromLatin1(PatientFormRules::kNeedsReplacement))
                                                : std::nullopt;
        return ClinicFormUtils::validateNationalId(t, NationalIdValidationContext::registration);
    });
    if (_mode == Mode::edit) {
        // The replace action stands below the locked number, in the same column.
        _replaceButton = new ClinicalButton(QStringLiteral("Replace the Aadhaar number"), ClinicalButtonVariant::secondary,
                                            [this] { replaceNationalId(); });
        _replaceButton->setObjectName(QStringLiteral("replace-national-id"));
        // Hidden until refreshNationalIdField() finds a number on file.
        _replaceButton->hide();
        auto* block = new QWidget;
        auto* column = new QVBoxLayout(block);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        column->addWidget(aadhar);
        column->addWidget(_replaceButton, 0, Qt::AlignLeft);
        return block;
    }
    return aadhar;
}

QWidget* PatientFormSections::buildDemographicsSection()
{
    QWidget* gender = buildGenderField();
    auto* dob = textField(QStringLiteral("date_of_birth"), QStringLiteral("Date of birth"));
    dob->setKeyboardType(ClinicalKeyboardType::number);
    dob->setInputFormatters({dateSlashFormatter()});
    dob->setHintText(QStringLiteral("DD/MM/YYYY"));
    // Only the birth date drives another field. The anniversary date shares the slash formatter
    // but has no such follow-up.
    dob->setOnChanged([this](const QString& t) { onDobEdited(t); });
    auto* age = textField(QStringLiteral("age"), QStringLiteral("Age"));
    age->setKeyboardType(ClinicalKeyboardType::number);
    auto* anniversary = textField(QStringLiteral("anniversary_date"), QStringLiteral("Anniversary date"));
    anniversary->setKeyboardType(ClinicalKeyboardType::number);
    anniversary->setInputFormatters({dateSlashFormatter()});
    anniversary->setHintText(QStringLiteral("DD/MM/YYYY"));
    QList<QWidget*> demographics{gender, dob, age, anniversary};
    // Appending an empty list adds nothing, so the registration grid closes up: it holds 6 items,
    // the edit grid 4 + 3 + 1 + 1 = 9.
    demographics << abhaFields();
    demographics << nationalIdField();
    demographics << textField(QStringLiteral("blood_group"), QStringLiteral("Blood group"));
    return section(QStringLiteral("Demographics"),
                   QStringLiteral("Optional details that support identification and care."), demographics);
}

QWidget* PatientFormSections::buildAddressSection()
{
    auto* pincode = textField(QStringLiteral("pincode"), QStringLiteral("Pincode"));
    pincode->setKeyboardType(ClinicalKeyboardType::number);
    pincode->setOnChanged([this](const QString& t) {
        const QString pin = TextUtils::trim(t);
        // Length alone decides, after trimming: five characters ask for nothing, six do. Each edit
        // that leaves six characters emits again, so several lookups can be under way at once;
        // applyPincodePlace() sorts out their answers.
        if (pin.size() == 6)
            Q_EMIT pincodeTyped(pin);
    });
    return section(QStringLiteral("Address"), QStringLiteral("Optional location and postal details."),
                   {textField(QStringLiteral("address"), QStringLiteral("Street address"), 3),
                    textField(QStringLiteral("locality"), QStringLiteral("Locality")),
                    textField(QStringLiteral("city"), QStringLiteral("City")), pincode});
}

QWidget* PatientFormSections::buildClinicalSection()
{
    auto* allergies = textField(QStringLiteral("allergies"), QStringLiteral("Drug allergies (comma separated)"));
    _nkdaSwitch = new ClinicalChoiceChip(QStringLiteral("No known drug allergies"), ClinicalIcon::check);
    _nkdaSwitch->setObjectName(QStringLiteral("no-known-drug-allergies"));
    _nkdaSwitch->setCheckable(true);
    _nkdaSwitch->setAccessibleDescription(kNkdaSubtitle);
    _nkdaSwitch->setToolTip(kNkdaSubtitle);
    // The switch and setValues() both end in setNoKnownDrugAllergies(), so the flag, the switch
    // and the allergy text are kept in step in one place.
    connect(_nkdaSwitch, &QAbstractButton::toggled, this, [this](bool on) { setNoKnownDrugAllergies(on); });
    auto* nkdaBlock = new QWidget;
    auto* nkdaLayout = new QVBoxLayout(nkdaBlock);
    nkdaLayout->setContentsMargins(0, 0, 0, 0);
    nkdaLayout->setSpacing(4);
    // Level with the allergy field's box beside it.
    auto* nkdaCaption = new ClinicalTextLabel(QStringLiteral(" "), &ClinicalTextField::labelStyle);
    nkdaCaption->setHiddenFromAccessibility(true);
    nkdaLayout->addWidget(nkdaCaption);
    // These 4 pixels and the layout's own spacing of 4 make up the 8 that besideFields() puts
    // under its caption.
    nkdaLayout->addSpacing(4);
    nkdaLayout->addWidget(_nkdaSwitch, 0, Qt::AlignLeft);
    nkdaLayout->addWidget(new ClinicalTextLabel(kNkdaSubtitle, [](const AppTheme& t) {
        return t.textTheme.bodySmall.withColor(t.colors.inkMuted);
    }));
    return section(QStringLiteral("Clinical information"),
                   QStringLiteral("Optional history, notes, and clinic organization fields."),
                   {allergies, nkdaBlock, textField(QStringLiteral("medical_history"), QStringLiteral("Medical history"), 4),
                    textField(QStringLiteral("diagnosis"), QStringLiteral("Diagnosis"), 3),
                    textField(QStringLiteral("referred_by"), QStringLiteral("Referred by")),
                    textField(QStringLiteral("groups"), QStringLiteral("Groups")),
                    textField(QStringLiteral("remarks"), QStringLiteral("Remarks"), 2),
                    textField(QStringLiteral("patient_notes"), QStringLiteral("Patient notes"), 3)});
}

// Registers a field under its key, which also becomes its object name. A key used twice would
// replace the earlier field in the map, so keys must be unique within the form.
ClinicalTextField* PatientFormSections::addField(const QString& key, ClinicalTextField* field)
{
    field->setObjectName(key);
    _fields.insert(key, field);
    _order << key;
    // The filter goes on the field and on its inner editor, because key presses are delivered to
    // the widget that has the focus.
    field->installEventFilter(this);
    if (field->editor())
        field->editor()->installEventFilter(this);
    return field;
}

ClinicalTextField* PatientFormSections::textField(const QString& key, const QString& label, int lines)
{
    ClinicalTextField* field = lines > 1 ? ClinicalTextField::multiline(label, lines, lines) : new ClinicalTextField(label);
    // The "next" action is left off multi-line fields, which hold longer text.
    if (lines == 1)
        field->setInputAction(ClinicalInputAction::next);
    return addField(key, field);
}

// Each section gets a grid of its own, so each one chooses between one and two columns by itself.
QWidget* PatientFormSections::section(const QString& title, const QString& subtitle, const QList<QWidget*>& fields)
{
    auto* card = new ClinicalCard(new PatientFieldGrid(fields));
    card->setTone(ClinicalCardTone::neutral);
    auto* s = new ClinicalSection(title, card);
    s->setDescription(subtitle);
    return s;
}

// Turns Ctrl+Enter in a field into submitRequested(). Returning true stops the key there, so a
// multi-line editor does not act on it too. The modifier is tested as a bit, so Ctrl+Shift+Enter
// counts as well.
bool PatientFormSections::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && (key->modifiers() & Qt::ControlModifier)) {
            Q_EMIT submitRequested();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void PatientFormSections::onDobEdited(const QString& text)
{
    ClinicalTextField* age = field(QStringLiteral("age"));
    // Without a clock there is no today to count from, so the age is left to be typed by hand.
    if (!_clock)
        return;
    // The registration form fills an empty age from a complete date only; the edit form
    // follows any birth date the date reader accepts.
    const bool registration = _mode == Mode::registration;
    // In a registration an age that is already there wins over the computed one. In the edit form
    // the computed age replaces it.
    if (registration && !age->text().isEmpty())
        return;
    // With no result the age stays as it is, so clearing the birth date does not clear the age. In
    // a registration "01/02/19" has 8 characters and gives nothing; "01/02/1990" has the 10 that
    // are needed.
    if (const auto years = PatientFormRules::ageFor(text, *_clock, registration))
        age->setText(QString::number(*years));
}

// Texts are returned as they stand, untrimmed. For a national ID on file the entry under
// "national_id" is the display text, so a save has to take that value from nationalIdForSave()
// instead.
PatientFormValues PatientFormSections::values() const
{
    PatientFormValues v;
    for (auto it = _fields.begin(); it != _fields.end(); ++it)
        v.text.insert(it.key(), it.value()->text());
    v.gender = _genderValue;
    v.noKnownDrugAllergies = _nkda;
    return v;
}

void PatientFormSections::setValues(const PatientFormValues& values)
{
    for (auto it = values.text.begin(); it != values.text.end(); ++it)
        if (ClinicalTextField* f = field(it.key()); f && it.key() != QLatin1String("national_id"))
            f->setText(it.value());
    setGender(values.gender);
    // Comes after the texts: turning the flag on empties the allergy field, and in the reverse
    // order a loaded allergy text would end up beside the flag.
    setNoKnownDrugAllergies(values.noKnownDrugAllergies);
}

void PatientFormSections::setGender(const QString& gender)
{
    // Kept exactly as given, apart from what the control shows. A stored "male" matches none of
    // the three, so no choice appears, yet values() still returns "male".
    _genderValue = gender;
    // A stored value outside the three (or none) shows no choice and is kept unless one is chosen.
    const bool known = gender == QLatin1String("Male") || gender == QLatin1String("Female") || gender == QLatin1String("Other");
    _gender->setValue(known ? std::optional<QVariant>(QVariant(gender)) : std::nullopt);
}

void PatientFormSections::setNoKnownDrugAllergies(bool on)
{
    // Compared before _nkda is overwritten; afterwards the difference could no longer be seen.
    const bool changed = on != _nkda;
    _nkda = on;
    if (_nkdaSwitch->isChecked() != on) {
        // Blocks toggled() while the switch is set from code, so this method is not entered a
        // second time. After a click the switch already has the new state and this step is
        // skipped.
        const QSignalBlocker block(_nkdaSwitch);
        _nkdaSwitch->setChecked(on);
    }
    // Only the step from off to on empties the allergy text. Setting the flag again when it is on
    // leaves the text alone, and turning it off does not bring the old text back.
    if (on && changed)
        field(QStringLiteral("allergies"))->setText(QString());
}

// Covers the text fields; the gender choice and the allergy switch have no validator and cannot
// fail it.
bool PatientFormSections::validate() { return ClinicalTextField::validateAll(this); }

void PatientFormSections::applyPincodePlace(const QString& pin, const PincodePlace& place)
{
    // If the field now reads 560001, an answer for 110001 is dropped.
    if (TextUtils::trim(field(QStringLiteral("pincode"))->text()) != pin)
        return;  // a late answer to an earlier keystroke
    ClinicalTextField* locality = field(QStringLiteral("locality"));
    ClinicalTextField* city = field(QStringLiteral("city"));
    // Locality and city are tested separately, so one that was typed is kept while the blank one
    // is filled. The place's district goes into the city field.
    if (TextUtils::trim(locality->text()).isEmpty())
        locality->setText(place.locality);
    if (TextUtils::trim(city->text()).isEmpty())
        city->setText(place.district);
}

void PatientFormSections::setStoredNationalId(const PatientFormRules::StoredNationalId& stored)
{
    _nationalId = stored;
    refreshNationalIdField();
}

// Drops the record of the stored number from the form only; nothing is written until a save. From
// here on validation and nationalIdForSave() work on the typed text.
void PatientFormSections::replaceNationalId()
{
    _nationalId = {};
    // The field still holds the display text of the old number, which would otherwise be taken for
    // typed input. refreshNationalIdField() does not clear it when it unlocks the field.
    field(QStringLiteral("national_id"))->setText(QString());
    refreshNationalIdField();
    field(QStringLiteral("national_id"))->setFocus(Qt::OtherFocusReason);
}

// Sets the field's lock, masking and help text from _nationalId alone, so it has to run after each
// change to that record.
void PatientFormSections::refreshNationalIdField()
{
    ClinicalTextField* f = field(QStringLiteral("national_id"));
    if (_nationalId.onFile) {
        // The display text is already masked where needed; obscuring it as well would hide the
        // digits it is meant to show.
        f->setObscureText(false);
        f->setText(_nationalId.display);
        f->setReadOnly(true);
        f->setHelpText(_nationalId.needsReplacement
                           ? QStringLiteral("The stored value cannot be used. Enter a new 12-digit number or clear it after replacing.")
                           : QStringLiteral("Only the last four digits are kept on this device. Replace it to record a different number."));
    } else {
        // The text is left alone in this branch, so that a number being typed survives a refresh.
        f->setReadOnly(false);
        f->setObscureText(true);
        f->setHelpText(QString());
    }
    // The button exists in the edit form only.
    if (_replaceButton)
        _replaceButton->setVisible(_nationalId.onFile);
}

// The value to save in place of the text in values(). It throws FormatError for a stored value
// that needs replacing, with the same message the validator gives, so a caller must be ready to
// catch it even if it skipped validate().
QString PatientFormSections::nationalIdForSave() const
{
    if (_nationalId.onFile) {
        if (_nationalId.needsReplacement)
            throw FormatError(QString::fromLatin1(PatientFormRules::kNeedsReplacement));
        // Returns the digits kept on record, not the field's text, which is the display form.
        return _nationalId.remnant;
    }
    // With nothing on file the typed text is reduced to the part that is kept. The mode decides
    // whether it is treated as a replacement or as a first entry.
    return ClinicFormUtils::retainedNationalId(field(QStringLiteral("national_id"))->text(),
                                               _mode == Mode::edit ? NationalIdValidationContext::replacement
                                                                   : NationalIdValidationContext::registration);
}
