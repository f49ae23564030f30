/*
 * Builds an event record around a canonical snapshot of its payload and compares records field by
 * field. The constructor stores the other fields unchecked, so the codec validates a decoded
 * record after building it.
 */
#include "services/sync/sync_event_record.h"

#include "runtime/format_error.h"
#include "services/sync/sync_canonical_json.h"

namespace {
JsonObject immutableJsonMap(const JsonValue& value)
{
    // Taken before the type test, so a value the snapshot refuses is reported by it, object or
    // not.
    const JsonValue snapshot = SyncCanonicalJson::snapshot(value);
    if (const JsonObject* map = snapshot.objectPtr())
        return *map;
    throw FormatError(QStringLiteral("A JSON object is required."));
}
} // namespace

SyncEventRecord::SyncEventRecord(QString id, SyncEntityType entityType, QString entityId, SyncAction action,
                                 SyncVersion version, QString sourceDeviceId, std::int64_t schemaVersion,
                                 const JsonValue& payload)
    : _id(std::move(id)),
      _entityType(entityType),
      _entityId(std::move(entityId)),
      _action(action),
      _version(std::move(version)),
      _sourceDeviceId(std::move(sourceDeviceId)),
      _schemaVersion(schemaVersion),
      _payload(immutableJsonMap(payload))
{
}

bool SyncEventRecord::operator==(const SyncEventRecord& other) const
{
    // The payload comes last, so the possibly deep comparison runs only when the short fields
    // agree.
    return _id == other._id && _entityType == other._entityType && _entityId == other._entityId
        && _action == other._action && _version == other._version && _sourceDeviceId == other._sourceDeviceId
        && _schemaVersion == other._schemaVersion && _payload == other._payload;
}
