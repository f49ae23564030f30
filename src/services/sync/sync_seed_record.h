#pragma once

#include "runtime/json_value.h"
#include "services/sync/sync_action.h"
#include "services/sync/sync_entity_type.h"
#include "services/sync/sync_version.h"

#include <QString>

// One existing record that the sync state bootstrap asks the event store to seed, with the
// deterministic version the bootstrap staged for it.
struct SyncSeedRecord {
    SyncEntityType entityType;
    QString entityId;
    SyncAction action;
    JsonObject payload;
    SyncVersion version;
    QString sourceDeviceId;
};
