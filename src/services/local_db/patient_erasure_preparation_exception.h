#pragma once

#include "runtime/halvyra_error.h"

// A patient erasure refused before anything was written: the message is the one sentence shown
// to the user (what to repair, or to review and try again).
class PatientErasurePreparationException : public HalvyraError {
public:
    explicit PatientErasurePreparationException(QString message) : HalvyraError(std::move(message)) {}
    const char* typeName() const noexcept override { return "PatientErasurePreparationException"; }
};
