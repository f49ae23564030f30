#include "services/sync/sync_apply_result.h"

#include "runtime/argument_error.h"

SyncApplyResult::SyncApplyResult(SyncApplyOutcome outcome, std::optional<QString> errorCode,
                                 std::optional<QString> payloadHash, bool privacyCleanupApplied)
    : _outcome(outcome),
      _errorCode(std::move(errorCode)),
      _payloadHash(std::move(payloadHash)),
      _privacyCleanupApplied(privacyCleanupApplied)
{
    // A code without a quarantine (or a quarantine without a code) would be logged or
    // recorded as something it is not.
    if (_errorCode.has_value() != (outcome == SyncApplyOutcome::quarantined))
        throw ArgumentError(QStringLiteral("errorCode"),
                            QStringLiteral("An error code is set exactly for quarantined results."));
}

SyncApplyResult SyncApplyResult::quarantined(QString errorCode, std::optional<QString> payloadHash)
{
    return SyncApplyResult(SyncApplyOutcome::quarantined, std::move(errorCode), std::move(payloadHash));
}
