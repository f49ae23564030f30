#pragma once

#include "runtime/halvyra_error.h"

// A patient erasure media queue row could not be merged, revived or read as written: the
// message is the conflict code ("status_invalid", "path_mismatch", "queue_row_changed", ...).
class PatientErasureMediaQueueConflict : public HalvyraError {
public:
    explicit PatientErasureMediaQueueConflict(QString code) : HalvyraError(std::move(code)) {}
    const char* typeName() const noexcept override { return "PatientErasureMediaQueueConflict"; }
    const QString& code() const noexcept { return message(); }
};
