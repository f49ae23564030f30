#pragma once

#include "runtime/json_value.h"
#include "screens/patients/patient_form_screen.h"

// The full-page form on which staff correct an existing patient: the shared sections with the
// ABHA identifiers and the national ID on file, and the profile photo. It writes only what
// was changed on the form, refuses a save when one of those fields was changed elsewhere
// since the form opened, and stores a photo only when a new one was chosen. Closes with true
// after a save.
class EditPatientScreen : public PatientFormScreen {
    Q_OBJECT
public:
    EditPatientScreen(const QString& patientNumber, const JsonObject& patient, PatientScreensEnvironment env,
                      QWidget* parent = nullptr);

    QString patientNumber() const { return _number; }
    // The pasted text of a scanned ABHA code, as the dialog's "Read it" hands it over.
    void applyScannedAbhaText(const QString& text);
    void save() override;

    static const QString kConflictMessage;

Q_SIGNALS:
    void saved(const QString& patientNumber);

private:
    void readAbhaCode();
    void loadExistingAvatar(const QString& storedPath);

    QString _number;
    SyncStoredRow _original;  // the fields as the form opened them
};
