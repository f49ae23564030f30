#pragma once

#include "runtime/json_value.h"
#include "services/sync/sync_inbound_preparation.h"

#include <QString>

class AuthenticatedSyncContext;

// Turns one message from another device into an event for the apply, or a quarantine with a
// code. Never throws for bad input; writes nothing.
class SyncInboundAdapter {
public:
    virtual ~SyncInboundAdapter() = default;
    // A protocol-2 envelope (a map).
    virtual SyncInboundPreparation prepareV2(const AuthenticatedSyncContext& context, const JsonValue& envelope) const = 0;
    // A protocol-1 change message: its type and payload map.
    virtual SyncInboundPreparation prepareLegacy(const AuthenticatedSyncContext& context, const QString& messageType,
                                                 const JsonObject& payload) const = 0;
};
