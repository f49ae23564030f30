#pragma once

#include "runtime/halvyra_error.h"

// A failure caused by the state of the system (a missing key, a stale binding, a
// refused operation), carrying its code as the message.
class StateError : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "StateError"; }
};
