#pragma once

#include "runtime/halvyra_error.h"

// An enrollment proof's signature does not verify. Carries nothing.
class EnrollmentSignatureMismatch : public HalvyraError {
public:
    EnrollmentSignatureMismatch() : HalvyraError(QStringLiteral("EnrollmentSignatureMismatch")) {}
    const char* typeName() const noexcept override { return "EnrollmentSignatureMismatch"; }
};
