#pragma once

#include "runtime/state_error.h"

// A write for a patient whom an erasure barrier of an accepted tenant namespace names: the
// patient was erased on some device of the clinic, and nothing may be filed for them again.
class PatientErasureBarrierException : public StateError {
public:
    using StateError::StateError;
    // The signed consent form's filing step also says what became of its rejected file: queued
    // for deletion, or a durable cleanup intent left for the sweep (both false elsewhere).
    PatientErasureBarrierException(const QString& message, bool queuedForDeletion, bool cleanupIntentRecorded)
        : StateError(message), _queued(queuedForDeletion), _intent(cleanupIntentRecorded)
    {
    }
    const char* typeName() const noexcept override { return "PatientErasureBarrierException"; }
    bool rejectedFileQueuedForDeletion() const { return _queued; }
    bool durableCleanupIntentRecorded() const { return _intent; }

private:
    bool _queued = false;
    bool _intent = false;
};
