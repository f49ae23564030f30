/*
 * Fills the patient form from a stored record and writes back the fields that came to differ from
 * it. The constructor turns the record into form values and keeps them, passed through
 * PatientFormRules::editFields, as _original, the baseline for later comparison. save() builds a
 * second row from the form, reduces it to the differences against _original, and in a UiTask reads
 * the record again to look for conflicts before it writes. A scanned ABHA code just fills two form
 * fields, which reach the record through that same save().
 */
#include "screens/patients/edit_patient_screen.h"

#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "services/health_identifiers.h"
#include "services/patients/patient_records.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_dialog_kind.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_text_field.h"
#include "runtime/ui_task.h"

const QString EditPatientScreen::kConflictMessage = QStringLiteral(
    "This patient was changed on another device while the form was open. Reopen the patient to review the changes, "
    "then edit again.");

EditPatientScreen::EditPatientScreen(const QString& patientNumber, const JsonObject& patient, PatientScreensEnvironment env,
                                     QWidget* parent)
    : PatientFormScreen(PatientFormSections::Mode::edit,
                        Texts{QStringLiteral("Edit patient"),
                              QStringLiteral("Update identity, contact, clinical, and profile information."),
                              QStringLiteral("Save changes"), QStringLiteral("Saving changes"),
                              QStringLiteral("Updating the local patient record."),
                              QStringLiteral("Replace the optional profile photo for this patient."),
                              QStringLiteral("Update the profile photo here; clinical documents remain available from patient details.")},
                        std::move(env), parent),
      _number(patientNumber)
{
    setObjectName(QStringLiteral("edit-patient-screen"));
    const PatientFormValues values = PatientFormRules::fromPatientRow(patient);
    form()->setValues(values);
    const auto nationalId = PatientFormRules::storedNationalId(patient);
    form()->setStoredNationalId(nationalId);
    setPatientIdText(patientNumber);
    // The baseline goes through the same editFields() as the row built in save(), so both are
    // compared in one normalised form and a phone number that is merely spaced differently in the
    // record need not count as a change. Without a clock no baseline is made, and save() stops
    // without a clock as well.
    if (_env.clock)
        if (auto original = PatientFormRules::editFields(values, patientNumber, nationalId.remnant, *_env.clock).fields)
            _original = *original;
    connect(form(), &PatientFormSections::readAbhaRequested, this, &EditPatientScreen::readAbhaCode);
    loadExistingAvatar(PatientFormRules::firstOf(patient, {"profile_photo_path"}));
}

void EditPatientScreen::loadExistingAvatar(const QString& storedPath)
{
    if (!_env.loadPhoto)
        return;
    // The work lambda takes copies of the loader and the number, so it does not reach into the
    // screen's members.
    auto load = _env.loadPhoto;
    const QString number = _number;
    UiTask::run(this, [load, number, storedPath] { return load(number, storedPath); },
                [this](UiTask::Outcome<std::optional<QByteArray>> outcome) {
                    // A photo chosen meanwhile wins; a photo that cannot be read shows the person icon.
                    if (outcome.ok() && *outcome.value && !photoChosenByUser())
                        setPhotoBytes(**outcome.value, false);
                });
}

// Asks for the pasted text in a dialog whose buttons pop it with true or false; the result
// callback then hands the text to applyScannedAbhaText().
void EditPatientScreen::readAbhaCode()
{
    auto* field = ClinicalTextField::multiline(QStringLiteral("Scanned code"), 5, 2);
    field->setObjectName(QStringLiteral("scanned-code"));
    // The field is handed to the dialog and may be gone by the time the callback runs, so it is
    // reached through a guarded pointer, as is the screen itself.
    QPointer<ClinicalTextField> text(field);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    auto* read = new ClinicalButton(QStringLiteral("Read it"), ClinicalButtonVariant::primary);
    QPointer<EditPatientScreen> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Paste the scanned code"), ClinicalDialogKind::form, {cancel, read},
        QStringLiteral("Scan the patient's ABHA QR with the phone's own camera and paste what it read. Nothing is sent "
                       "anywhere \u2014 it is read here and written to this record."),
        field, [self, text](std::optional<QVariant> result) {
            const QString pasted = text ? text->text() : QString();
            // No result at all (the dialog was closed some other way) is treated like Cancel: the
            // form stays as it was.
            if (!self || !result || !result->toBool())
                return;
            self->applyScannedAbhaText(pasted);
        });
    // The buttons are wired after the dialog is shown because their handlers need the pointer that
    // showClinicalDialog() returns.
    QPointer<ClinicalDialog> d(dialog);
    cancel->setOnPressed([d] {
        if (d)
            if (auto* nav = ClinicalNavigator::of(d))
                nav->popRouteOf(d, QVariant(false));
    });
    read->setOnPressed([d] {
        if (d)
            if (auto* nav = ClinicalNavigator::of(d))
                nav->popRouteOf(d, QVariant(true));
    });
    field->setFocus(Qt::OtherFocusReason);
}

// Either identifier alone is enough. One that was not read leaves its field untouched, so a code
// with just an address keeps the number already on the form. Nothing is written to the record
// until save().
void EditPatientScreen::applyScannedAbhaText(const QString& text)
{
    const HealthIdentifiers::QrReading reading = HealthIdentifiers::readAbhaQr(text);
    if (!reading.abhaNumber && !reading.abhaAddress) {
        showSnack(QStringLiteral("No ABHA number or address could be read from that."), ClinicalStatusTone::warning);
        return;
    }
    if (reading.abhaNumber)
        form()->field(QStringLiteral("abha_number"))->setText(HealthIdentifiers::formatAbhaNumber(*reading.abhaNumber));
    if (reading.abhaAddress)
        form()->field(QStringLiteral("abha_address"))->setText(*reading.abhaAddress);
    showSnack(QStringLiteral("Read from the code. Check it against what the patient shows."));
}

// Checks the form, works out the changes on the screen's side, then leaves the conflict check,
// photo storage and write to a task. Where the save does not go through, the form stays open with
// what was typed.
void EditPatientScreen::save()
{
    // A second press during a save would start a second write, and a photo still being prepared
    // would be missed.
    if (isSaving() || isPreparingMedia())
        return;
    const bool valid = form()->validate();
    // Called for a valid form too, so that a summary left from an earlier attempt goes away.
    showSummary(!valid);
    if (!valid || !_env.clock || !_env.records)
        return;
    QString nationalId;
    // A national ID that cannot be saved as typed is reported as a FormatError, which must be
    // caught here, before the saving state is set.
    try {
        nationalId = form()->nationalIdForSave();
    } catch (const FormatError&) {
        showSnack(QStringLiteral("Failed to update patient. Please try again."), true);
        return;
    }
    const PatientFormRules::Outcome fields = PatientFormRules::editFields(form()->values(), _number, nationalId, *_env.clock);
    if (!fields.fields) {
        showSnack(fields.error, true);
        return;
    }
    setSaving(true);
    enum class Answer { saved, notSaved, conflict };
    // The defaults matter: a task that returns early without setting an answer reports that the
    // record was left unchanged.
    struct Result {
        Answer answer = Answer::notSaved;
        bool photoStored = true;
    };
    // Everything the task needs is copied before it starts, so edits made to the form while it
    // runs do not alter what is compared or written.
    const SyncStoredRow changed = PatientFormRules::changedFields(*fields.fields, _original);
    const SyncStoredRow original = _original;
    // An empty array stands for "no new photo", so a photo merely loaded from the record is not
    // stored again.
    const QByteArray photo = photoChosenByUser() ? photoBytes() : QByteArray();
    PatientScreensEnvironment env = _env;
    const QString number = _number;
    UiTask::run(
        this,
        [env, changed, original, photo, number] {
            PatientRecords* records = env.records();
            // The exception arrives in the completion handler as a failed outcome and shows the
            // general failure message.
            if (!records)
                throw StateError(QStringLiteral("Database is not initialized."));
            Result r;
            // Fields changed here that another device changed since the form opened are not
            // overwritten: the save stops and says so.
            const auto current = records->reader().getPatient(number);
            // The record no longer exists, so there is nothing to update and the default answer,
            // notSaved, stands.
            if (!current)
                return r;
            const auto now = PatientFormRules::editFields(PatientFormRules::fromPatientRow(*current), number,
                                                          PatientFormRules::storedNationalId(*current).remnant, *env.clock);
            // This comes before the photo is stored, so a refused save leaves no new photo file
            // behind.
            if (now.fields && !PatientFormRules::conflictingKeys(changed, original, *now.fields).isEmpty()) {
                r.answer = Answer::conflict;
                return r;
            }
            SyncStoredRow write = changed;
            std::optional<PatientPhotoStore::Stored> stored;
            if (!photo.isEmpty()) {
                // A photo that cannot be stored does not hold back the other changes: they are
                // still written, without a photo path, and the user is told afterwards.
                try {
                    stored = env.storePhoto(number, PatientPhotoStore::replacementFileName(), photo);
                    write.insert(QStringLiteral("patient_number"), SyncStoredValue(number));
                    write.insert(QStringLiteral("profile_photo_path"), SyncStoredValue(stored->relativePath));
                } catch (...) {
                    DebugLog::print(u"EditPatient: ", QStringLiteral("photo storage failed (")
                                                          + HalvyraError::typeNameOf(std::current_exception()) + u')');
                    r.photoStored = false;
                }
            }
            // changedFields() puts patient_number in the row even when nothing else differs, so a
            // size of 1 means there is nothing to write. A stored photo adds its path and makes it
            // at least 2.
            if (write.size() <= 1) {
                r.answer = Answer::saved;  // nothing changed
                return r;
            }
            // A stored photo goes in with the other changes only once its sealed file is proven
            // to hold it; without one the changes are a plain update.
            const bool written = stored && env.saveVerifiedPhoto ? env.saveVerifiedPhoto(write, stored->contentHash)
                                                                 : records->upsertPatient(write);
            r.answer = written ? Answer::saved : Answer::notSaved;
            return r;
        },
        [this](UiTask::Outcome<Result> outcome) {
            // Released before the outcome is examined, so that save() can be tried again after a
            // failure or a conflict.
            setSaving(false);
            if (!outcome.ok()) {
                showSnack(QStringLiteral("Failed to update patient. Please try again."), true);
                return;
            }
            switch (outcome.value->answer) {
            case Answer::conflict:
                showSnack(kConflictMessage, true, 8000);
                return;
            case Answer::notSaved:
                showSnack(QStringLiteral("These changes were not saved. The record was left unchanged."), true);
                return;
            case Answer::saved:
                break;
            }
            if (outcome.value->photoStored)
                showSnack(QStringLiteral("Patient updated successfully!"));
            else
                showSnack(QStringLiteral("Patient updated, but the new photo could not be stored on this device and was not attached."),
                          true);
            // Listeners hear of the save before the page is asked to close.
            Q_EMIT saved(_number);
            closePage(QVariant(true));
        });
}
