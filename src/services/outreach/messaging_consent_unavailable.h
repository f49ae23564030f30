#pragma once

#include "runtime/halvyra_error.h"

// The opt-out list or the send log cannot be read or changed, or a phone given to the consent
// service cannot be read. Its text is "Messaging consent is unavailable.".
class MessagingConsentUnavailable : public HalvyraError {
public:
    MessagingConsentUnavailable() : HalvyraError(QStringLiteral("Messaging consent is unavailable.")) {}
    const char* typeName() const noexcept override { return "MessagingConsentUnavailable"; }
};
