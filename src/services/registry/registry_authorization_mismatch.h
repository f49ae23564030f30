#pragma once

#include "runtime/halvyra_error.h"

// What the registry answered does not match what this device holds; the message
// is the rule that failed ("credential", "session_identity", "session_rollback", ...).
class RegistryAuthorizationMismatch : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "RegistryAuthorizationMismatch"; }
};
