#pragma once

#include "runtime/halvyra_error.h"

// The first-administrator bootstrap was refused before the call; the message is the
// reason: "bootstrap_code", "device_binding", "device_proof", "device_keys", "preparation".
class RegistryBootstrapInvalid : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "RegistryBootstrapInvalid"; }
};
