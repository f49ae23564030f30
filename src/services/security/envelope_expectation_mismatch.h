#pragma once

#include "runtime/halvyra_error.h"

// A key envelope is well formed but is not the one this device expects (clinic, epoch,
// recipient or coordinator differ). Carries nothing; its text is
// the class name.
class EnvelopeExpectationMismatch : public HalvyraError {
public:
    EnvelopeExpectationMismatch() : HalvyraError(QStringLiteral("EnvelopeExpectationMismatch")) {}
    const char* typeName() const noexcept override { return "EnvelopeExpectationMismatch"; }
};
