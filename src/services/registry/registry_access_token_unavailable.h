#pragma once

#include "runtime/halvyra_error.h"

// An access token cannot be checked now (the key set cannot be fetched, or the
// clock is unusable: RegistryAccessTokenClockUnavailable); the message is the code.
class RegistryAccessTokenUnavailable : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "RegistryAccessTokenUnavailable"; }
};
