#pragma once

#include "runtime/json_value.h"

#include <cstdint>
#include <functional>
#include <memory>

class SyncReconciliationSource;

enum class SyncPeerReconciliationStatus { complete, incomplete, interrupted };

struct SyncPeerReconciliationReport {
    std::int64_t exactEnvelopeUnavailable = 0;
    SyncPeerReconciliationStatus status = SyncPeerReconciliationStatus::interrupted;
};

// One pass of exact reconciliation with a peer: the pages of the source go out as
// SYNC_EVENT_BATCH messages (SyncPeerBatchCodec) and one SYNC_HISTORY_STATUS closes the pass
// with the number of states that could not be rebuilt. A currency check that turns false or a
// send that fails ends the pass as interrupted; nothing is retried here. StateError
// "sync_reconciliation_cursor_did_not_advance" when the source repeats a cursor.
class SyncPeerReconciler {
public:
    using CurrencyCheck = std::function<bool()>;
    using Sender = std::function<bool(const JsonObject& message)>;

    SyncPeerReconciler(std::shared_ptr<SyncReconciliationSource> source, CurrencyCheck isCurrent, Sender send);

    SyncPeerReconciliationReport reconcile();

private:
    std::shared_ptr<SyncReconciliationSource> _source;
    CurrencyCheck _isCurrent;
    Sender _send;
};
