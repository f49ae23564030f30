#pragma once

#include "runtime/halvyra_error.h"

// A key envelope's coordinator signature does not verify. Carries nothing; its text is
// the class name.
class EnvelopeSignatureInvalid : public HalvyraError {
public:
    EnvelopeSignatureInvalid() : HalvyraError(QStringLiteral("EnvelopeSignatureInvalid")) {}
    const char* typeName() const noexcept override { return "EnvelopeSignatureInvalid"; }
};
