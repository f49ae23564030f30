#pragma once

#include "runtime/halvyra_error.h"

// A key envelope's recipient cannot be used by this device. Carries nothing; its text is
// the class name.
class EnvelopeRecipientInvalid : public HalvyraError {
public:
    EnvelopeRecipientInvalid() : HalvyraError(QStringLiteral("EnvelopeRecipientInvalid")) {}
    const char* typeName() const noexcept override { return "EnvelopeRecipientInvalid"; }
};
