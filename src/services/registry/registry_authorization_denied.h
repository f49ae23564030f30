#pragma once

#include "runtime/halvyra_error.h"

// The registry refused the call with one of its known codes
// (RegistryRpcErrorCodes); the message is that code.
class RegistryAuthorizationDenied : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "RegistryAuthorizationDenied"; }
};
