#pragma once

#include "runtime/halvyra_error.h"

// A registry reply broke its contract; the message names the part that did
// ("protocol_version", "result", "result.fields", "error.code", ...).
class RegistrySessionInvalid : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "RegistrySessionInvalid"; }
};
