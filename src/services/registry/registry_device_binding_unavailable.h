#pragma once

#include "runtime/halvyra_error.h"

// This installation's binding to its registry device cannot be used; the message is the
// reason: "device_replaced" (bound to another registration), "storage", "malformed".
class RegistryDeviceBindingUnavailable : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "RegistryDeviceBindingUnavailable"; }
};
