#pragma once

#include "services/sync/sync_apply_ledger.h"
#include "services/sync/sync_validated_event.h"

#include <optional>

class Database;
class SyncApplyDomainWriter;

// The clinic-wide ratings clear: the applied "ratings_cleared_at" setting soft-deletes every
// rating that is not newer than the clear and tombstones its sync state, marks earlier applied
// rating events stale, and from then on holds back every rating event not newer than it. Only
// the clear event's version decides. Runs inside the apply transaction.
class SyncRatingsClearBarrier {
public:
    SyncRatingsClearBarrier() = delete;

    // StateErrors "star_ratings_identity_corrupt", "sync_entity_state_corrupt",
    // "sync_applied_event_metadata_corrupt" fail the whole apply.
    static void applyClear(Database& tx, const SyncValidatedEvent& clear);
    static void markDominatedLedgerStale(Database& tx, const SyncVersion& clearVersion);
    // The stored state of the shared setting "ratings_cleared_at", live or tombstone.
    static std::optional<SyncStoredState> barrier(Database& tx);
    static void applyBarrierState(Database& tx, const SyncValidatedEvent& event, const SyncLogicalIdentity& identity,
                                  const SyncStoredState& barrier, SyncApplyDomainWriter& writer);
};
