#pragma once

#include "runtime/halvyra_error.h"

// An access token failed verification; the message is the code
// ("registry_access_token_algorithm", "registry_access_token_kid", ...).
class RegistryAccessTokenInvalid : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "RegistryAccessTokenInvalid"; }
};
