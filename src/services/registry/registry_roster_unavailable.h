#pragma once

#include "runtime/halvyra_error.h"

// The clinic's device list could not be had or was out of shape; the message is a code.
class RegistryRosterUnavailable : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "RegistryRosterUnavailable"; }
};
