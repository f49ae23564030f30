#pragma once

#include "runtime/halvyra_error.h"

// An enrollment challenge expired (or expires too late to be genuine). Carries nothing.
class EnrollmentChallengeExpired : public HalvyraError {
public:
    EnrollmentChallengeExpired() : HalvyraError(QStringLiteral("EnrollmentChallengeExpired")) {}
    const char* typeName() const noexcept override { return "EnrollmentChallengeExpired"; }
};
