#pragma once

#include "runtime/json_value.h"
#include "services/dental/finance/estimate_acknowledgement.h"
#include "services/dental/finance/estimate_acknowledgement_withdrawal.h"
#include "services/dental/finance/estimate_snapshot.h"

#include <QString>
#include <cstdint>
#include <optional>

// The payload of one finance estimate record: the estimate, the event, the record's own id,
// the snapshot of a creation or revision with its content hash, and from envelope version 3 on
// the acknowledgement of an acceptance or the withdrawal of one. Every refusal is a FormatError
// whose message is the code ("finance_estimate_payload_fields_invalid",
// "finance_estimate_payload_invalid", "finance_estimate_snapshot_shape_invalid",
// "finance_estimate_acknowledgement_invalid", "finance_estimate_withdrawal_invalid",
// "finance_estimate_payload_version_invalid", "finance_estimate_acknowledgement_shape_invalid",
// "finance_estimate_snapshot_version_mismatch", "finance_estimate_acknowledgement_version_invalid",
// "finance_estimate_id_invalid", "finance_estimate_resource_id_invalid",
// "finance_estimate_event_kind_invalid", "finance_estimate_snapshot_missing",
// "finance_estimate_snapshot_unexpected", "finance_estimate_snapshot_hash_invalid", or the codes
// of the snapshot and acknowledgement readers).
class FinanceEstimateResourcePayload {
public:
    static FinanceEstimateResourcePayload fromPayload(const JsonObject& payload, std::int64_t schemaVersion);

    std::int64_t schemaVersion() const { return _schemaVersion; }
    const QString& estimateId() const { return _estimateId; }
    const QString& eventKind() const { return _eventKind; }
    const QString& resourceId() const { return _resourceId; }
    const std::optional<EstimateSnapshot>& snapshot() const { return _snapshot; }
    const std::optional<EstimateAcknowledgement>& acknowledgement() const { return _acknowledgement; }
    const std::optional<EstimateAcknowledgementWithdrawal>& withdrawal() const { return _withdrawal; }
    // The snapshot's content hash, none without a snapshot.
    std::optional<QString> snapshotHash() const;

private:
    FinanceEstimateResourcePayload() = default;
    std::int64_t _schemaVersion = 0;
    QString _estimateId;
    QString _eventKind;
    QString _resourceId;
    std::optional<EstimateSnapshot> _snapshot;
    std::optional<EstimateAcknowledgement> _acknowledgement;
    std::optional<EstimateAcknowledgementWithdrawal> _withdrawal;
};
