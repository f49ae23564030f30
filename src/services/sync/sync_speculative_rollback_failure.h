#pragma once

#include "runtime/halvyra_error.h"

// The speculative savepoint could not be rolled back or released: the whole transaction is
// unusable and its caller must fail it (never quarantine the event).
class SyncSpeculativeRollbackFailure : public HalvyraError {
public:
    SyncSpeculativeRollbackFailure() : HalvyraError(QStringLiteral("sync_speculative_rollback_failed")) {}
    const char* typeName() const noexcept override { return "SyncSpeculativeRollbackFailure"; }
};
