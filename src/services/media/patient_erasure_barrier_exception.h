#pragma once

#include "runtime/state_error.h"

// A write for a patient whom an erasure barrier of an accepted tenant namespace names: the
// patient was erased on some device of the clinic, and nothing may be filed for them again.
class PatientErasureBarrierException : public StateError {
public:
    using StateError::StateError;
    const char* typeName() const noexcept override { return "PatientErasureBarrierException"; }
};
