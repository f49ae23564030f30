#pragma once

#include "runtime/halvyra_error.h"

// A key envelope's wrapped epoch key does not authenticate. Carries nothing; its text is
// the class name.
class EnvelopeAuthenticationInvalid : public HalvyraError {
public:
    EnvelopeAuthenticationInvalid() : HalvyraError(QStringLiteral("EnvelopeAuthenticationInvalid")) {}
    const char* typeName() const noexcept override { return "EnvelopeAuthenticationInvalid"; }
};
