#pragma once

#include "runtime/halvyra_error.h"

// A registry call needs a signed-in Google-backed session and there is none.
// Carries nothing; its text is the class name.
class RegistryGoogleSessionRequired : public HalvyraError {
public:
    RegistryGoogleSessionRequired() : HalvyraError(QStringLiteral("RegistryGoogleSessionRequired")) {}
    const char* typeName() const noexcept override { return "RegistryGoogleSessionRequired"; }
};
