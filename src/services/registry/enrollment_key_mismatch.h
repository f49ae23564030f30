#pragma once

#include "runtime/halvyra_error.h"

// An enrollment proof names keys other than the registered ones. Carries nothing.
class EnrollmentKeyMismatch : public HalvyraError {
public:
    EnrollmentKeyMismatch() : HalvyraError(QStringLiteral("EnrollmentKeyMismatch")) {}
    const char* typeName() const noexcept override { return "EnrollmentKeyMismatch"; }
};
