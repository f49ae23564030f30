#pragma once

#include "services/sync/sync_apply_outcome.h"

#include <QString>
#include <optional>

// The immutable result of applying one inbound event. The error code is set only for
// a quarantine; the payload hash is the validated payload's hash when there was one.
class SyncApplyResult {
public:
    SyncApplyResult(SyncApplyOutcome outcome, std::optional<QString> errorCode = std::nullopt,
                    std::optional<QString> payloadHash = std::nullopt, bool privacyCleanupApplied = false);

    static SyncApplyResult quarantined(QString errorCode, std::optional<QString> payloadHash = std::nullopt);

    SyncApplyOutcome outcome() const { return _outcome; }
    const std::optional<QString>& errorCode() const { return _errorCode; }
    const std::optional<QString>& payloadHash() const { return _payloadHash; }
    bool privacyCleanupApplied() const { return _privacyCleanupApplied; }

    bool operator==(const SyncApplyResult&) const = default;

private:
    SyncApplyOutcome _outcome;
    std::optional<QString> _errorCode;
    std::optional<QString> _payloadHash;
    bool _privacyCleanupApplied;
};
