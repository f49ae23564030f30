#pragma once

#include "runtime/halvyra_error.h"

// A failure of the platform's file save dialog; the message is the platform's code
// ("invalid_format_type", ...).
class SaveDialogPlatformError : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "SaveDialogPlatformError"; }
};
