#pragma once

#include "runtime/halvyra_error.h"

// An enrollment challenge is not bound to this device or is out of shape. Carries nothing.
class EnrollmentChallengeInvalid : public HalvyraError {
public:
    EnrollmentChallengeInvalid() : HalvyraError(QStringLiteral("EnrollmentChallengeInvalid")) {}
    const char* typeName() const noexcept override { return "EnrollmentChallengeInvalid"; }
};
