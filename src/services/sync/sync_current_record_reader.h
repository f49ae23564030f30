#pragma once

#include "runtime/json_value.h"
#include "services/sync/sync_action.h"
#include "services/sync/sync_entity_type.h"

#include <QString>
#include <optional>

class Database;
class SyncVersion;

// The record that an entity's current local data produces, read for one entity at a time: the
// action (upsert for a live row, delete for a deleted one) and the payload its local write
// would have built from the stored row, by the payload contracts. Used by the full outbox seed
// so that it never holds the whole clinic in memory.
struct SyncCurrentRecord {
    SyncAction action;
    JsonObject payload;
};

class SyncCurrentRecordReader {
public:
    SyncCurrentRecordReader() = delete;

    // None when the entity has no local data to describe it, or its data cannot be encoded
    // (for a deleted shared setting, whose row is gone, see sharedSettingDelete).
    static std::optional<SyncCurrentRecord> read(Database& tx, SyncEntityType type, const QString& entityId);
    // A deleted shared setting: the delete contract with the deletion time taken from the
    // version's physical time. None when a settings row still holds the key.
    static std::optional<SyncCurrentRecord> sharedSettingDelete(Database& tx, const QString& key,
                                                                const SyncVersion& version);
};
