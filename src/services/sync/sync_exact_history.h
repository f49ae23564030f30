#pragma once

#include "services/sync/sync_apply_engine.h"

#include <cstdint>
#include <optional>

class Database;
class SyncEventRecord;

// What keeps the exact history of every entity rebuildable, whoever wrote its last event:
// - the latest event of each entity stays in drive_outbox while the entity's state names it
//   (SyncDriveOutbox::cleanUploaded deletes only superseded rows);
// - an inbound event that the apply engine applied, and that is now an entity's last event, is
//   kept in drive_outbox as an "uploaded" row (it is on Drive already, or its source device
//   uploads it), so this device can hand it on to a peer that joins later, or to a new Drive
//   namespace through the full seed;
// - sync_state_changes numbers every change of sync_entity_state (a trigger pair), so that
//   reconciliation with a known peer reads only the states changed since its last complete
//   pass (SyncPeerReconciliationProgress).
class SyncExactHistory {
public:
    SyncExactHistory() = delete;

    // The index on sync_entity_state(last_event_id, entity_type, entity_id), the change journal
    // with its triggers (filled from the existing states when first installed) and the peer
    // progress table. Idempotent; run at every open.
    static void install(Database& db);

    // Inside the apply transaction: keeps record as an "uploaded" outbox row when an entity's
    // state now names it as its last event and the outbox does not hold it yet.
    static void retainApplied(Database& tx, const SyncEventRecord& record, const SyncApplyResult& result);
    // A terminal write that retains the applied event, then runs next (when given).
    static SyncApplyEngine::TerminalWrite retaining(const SyncEventRecord& record,
                                                   SyncApplyEngine::TerminalWrite next = {});

    // The highest change number so far (0 when nothing changed).
    static std::int64_t changeHighWater(Database& db);
};
