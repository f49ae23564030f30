#pragma once

#include "runtime/halvyra_error.h"

// A failure caused by malformed input (bytes, text, a document), carrying its code.
class FormatError : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "FormatError"; }
};
