#pragma once

#include "runtime/json_value.h"
#include "services/sync/sync_action.h"
#include "services/sync/sync_entity_type.h"
#include "services/sync/sync_version.h"

#include <QString>
#include <cstdint>

// One sync event, immutable once built. The payload is held as an immutable
// canonical snapshot, so passing the record on, storing it or encoding it again
// never copies or re-checks the payload.
class SyncEventRecord {
public:
    // Snapshots the payload with the canonical JSON limits; FormatError "A JSON
    // object is required." when it is not an object. The other fields are checked by
    // whoever accepts the record (the event store, the codecs).
    SyncEventRecord(QString id, SyncEntityType entityType, QString entityId, SyncAction action, SyncVersion version,
                    QString sourceDeviceId, std::int64_t schemaVersion, const JsonValue& payload);

    // Deterministic event id: 64 lower-case hexadecimal characters.
    const QString& id() const { return _id; }
    SyncEntityType entityType() const { return _entityType; }
    const QString& entityId() const { return _entityId; }
    SyncAction action() const { return _action; }
    const SyncVersion& version() const { return _version; }
    const QString& sourceDeviceId() const { return _sourceDeviceId; }
    // 3 for events this device writes; 2 or more for decoded events.
    std::int64_t schemaVersion() const { return _schemaVersion; }
    const JsonObject& payload() const { return _payload; }

    bool operator==(const SyncEventRecord& other) const;

private:
    QString _id;
    SyncEntityType _entityType;
    QString _entityId;
    SyncAction _action;
    SyncVersion _version;
    QString _sourceDeviceId;
    std::int64_t _schemaVersion;
    JsonObject _payload;
};
