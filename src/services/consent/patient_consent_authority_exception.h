#pragma once

#include "runtime/state_error.h"

// A consent write's write-authority callback answered anything but true
// ("patient_consent_authority_changed").
class PatientConsentAuthorityException : public StateError {
public:
    PatientConsentAuthorityException() : StateError(QStringLiteral("patient_consent_authority_changed")) {}
    const char* typeName() const noexcept override { return "PatientConsentAuthorityException"; }
};
