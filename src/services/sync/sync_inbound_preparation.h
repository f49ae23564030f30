#pragma once

#include "services/sync/sync_apply_policy.h"
#include "services/sync/sync_event_record.h"

#include <QString>
#include <optional>
#include <variant>

// An inbound event ready for the database service's apply, with the policy to apply it with.
struct PreparedSyncEvent {
    SyncEventRecord record;
    SyncApplyPolicy policy;
};

// An inbound event the adapter refused: the code, the payload hash (never empty) and the
// event id when the message had a usable one.
struct QuarantinedSyncEvent {
    QString code;
    QString payloadHash;
    std::optional<QString> eventId;
};

// What the inbound adapter answers for one message.
using SyncInboundPreparation = std::variant<PreparedSyncEvent, QuarantinedSyncEvent>;
