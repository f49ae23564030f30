#pragma once

#include "runtime/halvyra_error.h"

// The savepoint around an event's tentative write could not be rolled back or released. The
// enclosing transaction can no longer be trusted, so the caller fails all of it; the event
// itself is not at fault and is not quarantined.
class SyncSpeculativeRollbackFailure : public HalvyraError {
public:
    SyncSpeculativeRollbackFailure() : HalvyraError(QStringLiteral("sync_speculative_rollback_failed")) {}
    const char* typeName() const noexcept override { return "SyncSpeculativeRollbackFailure"; }
};
