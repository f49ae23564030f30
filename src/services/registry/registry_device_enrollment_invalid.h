#pragma once

#include "runtime/halvyra_error.h"

// An enrollment challenge, proof or receipt was out of shape; the message is the reason
// (may be empty).
class RegistryDeviceEnrollmentInvalid : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "RegistryDeviceEnrollmentInvalid"; }
};
