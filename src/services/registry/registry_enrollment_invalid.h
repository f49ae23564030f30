#pragma once

#include "runtime/halvyra_error.h"

// An enrollment could not be begun from what this device holds; the message is the
// reason: "input", "installation_id", "device_proof", "device_keys", "platform".
class RegistryEnrollmentInvalid : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "RegistryEnrollmentInvalid"; }
};
