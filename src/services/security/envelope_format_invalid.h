#pragma once

#include "runtime/halvyra_error.h"

// A key envelope is malformed, or wrapping or unwrapping one failed in a way that no
// other envelope exception names. Carries nothing; its text is the class name.
class EnvelopeFormatInvalid : public HalvyraError {
public:
    EnvelopeFormatInvalid() : HalvyraError(QStringLiteral("EnvelopeFormatInvalid")) {}
    const char* typeName() const noexcept override { return "EnvelopeFormatInvalid"; }
};
