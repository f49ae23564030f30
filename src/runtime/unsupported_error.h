#pragma once

#include "runtime/halvyra_error.h"

// An operation this platform or build does not offer.
class UnsupportedError : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "UnsupportedError"; }
};
