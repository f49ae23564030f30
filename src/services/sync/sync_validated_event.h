#pragma once

#include "services/sync/sync_event_record.h"
#include "services/sync/sync_stored_row.h"

#include <QString>
#include <optional>

// An inbound event that the payload validator accepted: the record, the lower-case hex SHA-256
// of its payload's canonical JSON, the payload decoded to the values that are stored, and, for a
// clinical resource of an accepted alias tenant, those values rebound to the primary tenant.
struct SyncValidatedEvent {
    SyncEventRecord record;
    QString payloadHash;
    SyncStoredRow storageValues;
    std::optional<SyncStoredRow> reboundStorageValues;
};
