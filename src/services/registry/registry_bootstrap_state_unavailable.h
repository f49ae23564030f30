#pragma once

#include "runtime/halvyra_error.h"

// The stored first-device preparation cannot be used; the message is the reason:
// "conflicting_preparation", "malformed", "invalid_preparation", "storage".
class RegistryBootstrapStateUnavailable : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "RegistryBootstrapStateUnavailable"; }
};
