#pragma once

#include "services/sync/sync_action.h"
#include "services/sync/sync_entity_type.h"

#include <QString>
#include <QStringView>

class SyncVersion;

// The event store of the sync event core. This part holds the deterministic event
// id, which the codecs, reconciliation and the validator recompute.
class SyncEventStore {
public:
    // SHA-256 (64 lower-case hex) of the UTF-8 text
    // "tessaro-sync-event-v2|tenant|source|entity type|entity id|action|version".
    // Only these fields enter the id: the payload is bound by its own hash, and the
    // tenant namespace makes the id differ between clinics. ArgumentError "entityId"
    // when the entity id is not canonical (checked before any hashing).
    static QString eventIdFor(SyncAction action, QStringView sourceDeviceId, QStringView entityId,
                              SyncEntityType entityType, QStringView tenantNamespace, const SyncVersion& version);
};
