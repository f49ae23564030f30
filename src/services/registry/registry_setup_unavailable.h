#pragma once

#include "runtime/halvyra_error.h"

// Device setup cannot run or its answer cannot be used; the message is a code:
// "not_configured" (no registry wiring), "session_binding" (the session is not the
// enrolled device's), "local_binding" (the access gate's own check of the stored ids,
// thrown as AccessGateBindingRefused).
class RegistrySetupUnavailable : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "RegistrySetupUnavailable"; }
};
