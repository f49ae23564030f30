#pragma once

#include "services/sync/sync_apply_outcome.h"
#include "services/sync/sync_entity_type.h"
#include "services/sync/sync_event_record.h"
#include "services/sync/sync_version.h"

#include <QString>
#include <QStringList>
#include <optional>

class Database;
struct SyncValidatedEvent;

// The canonical id of an entity and every id under which the same entity may be stored.
struct SyncLogicalIdentity {
    QString canonicalId;
    QStringList aliases;  // ascending code-unit order
};

// One sync_entity_state row as read.
struct SyncStoredState {
    QString entityId;
    SyncVersion version;
    bool tombstone = false;
    std::optional<QString> lastEventId;
    std::optional<QString> payloadHash;
};

// The apply ledger (sync_applied_events), the entity sync state (sync_entity_state) and the
// version order the apply engine decides by: last writer wins over (version, tombstone over
// live, event id). Every step runs inside the caller's apply transaction. Stateless.
class SyncApplyLedger {
public:
    SyncApplyLedger() = delete;

    static SyncLogicalIdentity logicalIdentity(SyncEntityType type, const QString& entityId);
    // The greatest stored state of the aliases; StateError "sync_entity_state_corrupt" for a
    // row of the wrong shape or an unreadable version.
    static std::optional<SyncStoredState> effectiveState(Database& tx, SyncEntityType type, const QStringList& aliases);
    static int compareStoredState(const SyncStoredState& a, const SyncStoredState& b);
    // Greater than zero only when the incoming event wins.
    static int compareIncomingToState(const SyncEventRecord& event, const SyncStoredState& state);
    // Replaces every alias row of the entity by one row under the canonical id.
    static void writeState(Database& tx, SyncEntityType type, const SyncLogicalIdentity& identity, bool tombstone,
                           const QString& eventId, const QString& payloadHash, const SyncVersion& version);
    // Plain insert: a second row for one event id fails the transaction.
    static void insertLedger(Database& tx, const SyncValidatedEvent& event, SyncApplyOutcome outcome,
                             const QString& nowIso);
    // The version's physical time as ISO-8601 UTC text (milliseconds, microseconds when not zero).
    static QString versionIso(const SyncVersion& version);
    // A stored version text read leniently (older forms too); FormatError when unreadable.
    static SyncVersion readVersion(const QString& text);

    // The deletion time of every applied delete, by event id (sync_apply_delete_times): a delete
    // that finds no row leaves only its tombstone state, and the upsert it beat, arriving later,
    // is still written in its deleted form at that time (see SyncApplyEngine).
    static const QString& deleteTimesTable();
    static void recordDeleteTime(Database& tx, const QString& eventId, const QString& deletedAt);
    static std::optional<QString> deleteTimeOf(Database& tx, const QString& eventId);
    // True when no upsert of the entity that this device knows (in the ledger, applied or stale,
    // or written here, see below) is greater than the event by the last-writer-wins order
    // (version, then event id).
    static bool outranksKnownUpserts(Database& tx, const SyncEventRecord& event, const SyncLogicalIdentity& identity);
    // The greatest version among the upserts of the entity that this device knows (as above).
    static std::optional<SyncVersion> newestKnownUpsert(Database& tx, SyncEntityType type,
                                                        const SyncLogicalIdentity& identity);

    // The events this device wrote itself (sync_local_events): with the ledger they are every
    // event of an entity this device knows, so that what is kept below a delete or an erasure
    // does not depend on which device made an edit. SyncEventStore records each local event.
    static const QString& localEventsTable();
    static const QString& localEventsIndex();
    static void recordLocalEvent(Database& tx, const QString& eventId, SyncEntityType type, const QString& entityId,
                                 SyncAction action, const QString& version, const QString& payloadHash);
    // The greatest delete of the entity this device knows (ledger and local events), as the
    // tombstone state it wrote: entity id the canonical id, the delete's version, event id and
    // payload hash.
    static std::optional<SyncStoredState> newestKnownDelete(Database& tx, SyncEntityType type,
                                                            const SyncLogicalIdentity& identity);
};
