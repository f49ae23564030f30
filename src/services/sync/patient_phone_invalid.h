#pragma once

#include "runtime/format_error.h"

// A patient's mobile number that the phone identity cannot read: refused by the patient
// upsert's encoding and by the patient record's own normalizing. Carries "patient_phone_invalid";
// the sync set-up keeps such a patient on this device, catching this type.
class PatientPhoneInvalid : public FormatError {
public:
    PatientPhoneInvalid() : FormatError(QStringLiteral("patient_phone_invalid")) {}
};
