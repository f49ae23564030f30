#pragma once

#include "runtime/halvyra_error.h"

// An epoch key is not 32 bytes, or does not match its commitment. Carries nothing; its text is
// the class name.
class EnvelopeCommitmentInvalid : public HalvyraError {
public:
    EnvelopeCommitmentInvalid() : HalvyraError(QStringLiteral("EnvelopeCommitmentInvalid")) {}
    const char* typeName() const noexcept override { return "EnvelopeCommitmentInvalid"; }
};
