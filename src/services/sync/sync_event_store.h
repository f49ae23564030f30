#pragma once

#include "runtime/json_value.h"
#include "services/sync/default_sync_sequence_allocator.h"
#include "services/sync/sync_action.h"
#include "services/sync/sync_commit_result.h"
#include "services/sync/sync_entity_type.h"
#include "services/sync/sync_event_record.h"
#include "services/sync/sync_hybrid_clock.h"
#include "services/sync/sync_seed_record.h"

#include <QList>
#include <QString>
#include <QStringView>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class Database;
class SyncMutationBatch;
class SyncSequenceAllocator;
class SyncVersion;

// The event store of the sync event core: every local write of a synced record runs through
// it. In one transaction on the database worker, and inside the savepoint
// "sync_event_speculative_write", a mutation's domain write, its hybrid-clock step (the
// device's sync_clock row), its per-clinic sequence, its sync_entity_state row and its pending
// drive_outbox row land together or not at all. The store keeps no counters in memory, so any
// number of stores over one database stay consistent, across restarts too.
//
// A local event that a receiving device would refuse is refused here, before anything is
// written (FormatError "sync_event_refused_by_receivers:" followed by the receiver's code):
// the envelope is encoded and read back exactly as a peer reads it off the wire.
class SyncEventStore {
public:
    // The domain write gets the transaction and the allocated version; the payload builder
    // the version (and whatever the write left for it); the fence the transaction.
    using DomainWrite = std::function<void(Database& tx, const SyncVersion& version)>;
    using PayloadBuilder = std::function<JsonObject(const SyncVersion& version)>;
    using PostWriteFence = std::function<bool(Database& tx)>;

    // Trims both texts; ArgumentError "tenantNamespace" ("A stable tenant namespace is
    // required.") or "deviceId" ("A stable source device ID is required.") when empty. The
    // clock and allocator default to the system clock and DefaultSyncSequenceAllocator.
    SyncEventStore(std::shared_ptr<Database> db, const QString& deviceId, const QString& tenantNamespace,
                   std::shared_ptr<const Clock> clock = nullptr,
                   std::shared_ptr<SyncSequenceAllocator> allocator = nullptr);
    ~SyncEventStore();

    const QString& deviceId() const { return _deviceId; }
    const QString& tenantNamespace() const { return _tenantNamespace; }
    bool isBoundTo(const std::shared_ptr<Database>& db, const QString& deviceId, const QString& tenantNamespace) const;

    // One mutation in a transaction of its own.
    template <class R>
    SyncCommitResult<R> commitMutationWithEvents(SyncAction action, const QString& entityId, SyncEntityType entityType,
                                                 std::function<JsonObject(const R&, const SyncVersion&)> payload,
                                                 std::function<R(Database&, const SyncVersion&)> write,
                                                 PostWriteFence postWriteFence = {});
    // The same inside a transaction the caller holds (tx), without a fence.
    template <class R>
    SyncCommitResult<R> commitMutationWithEventsInTransaction(Database& tx, SyncAction action, const QString& entityId,
                                                              SyncEntityType entityType,
                                                              std::function<JsonObject(const R&, const SyncVersion&)> payload,
                                                              std::function<R(Database&, const SyncVersion&)> write);

    // A body that appends any number of mutations in one transaction. The first failed append
    // (or the body's own failure) rolls the whole transaction back and is rethrown.
    template <class R>
    SyncCommitResult<R> commitBatchWithEvents(const std::function<R(SyncMutationBatch&)>& body);
    template <class R>
    R commitBatch(const std::function<R(SyncMutationBatch&)>& body);

    // Runs action inside the savepoint; the callback it gets asks for its writes to be
    // discarded without failing. SyncSpeculativeRollbackFailure when the savepoint cannot be
    // rolled back or released.
    static void runSpeculativeInTransaction(Database& tx,
                                            const std::function<void(const std::function<void()>& discard)>& action);

    // Seeds sync state for records that have none: per entity without a state row, a state row
    // and (unless the identical event is already queued) a "bootstrap_pending" outbox row. One
    // transaction; the clock and sequences are untouched. Returns the number of state rows
    // written; 0 when run again over the same records.
    int seedMissingStateBatch(const QList<SyncSeedRecord>& records, const QString& bootstrapOwnerToken,
                              const QString& tenantNamespace);

    // Advances this device's hybrid clock (its sync_clock row, inside tx) past a version seen
    // elsewhere, so that the next version allocated here orders after it.
    static void observeIncomingVersion(Database& tx, const SyncVersion& version, const QString& localDeviceId);

    // SHA-256 (64 lower-case hex) of the UTF-8 text
    // "tessaro-sync-event-v2|tenant|source|entity type|entity id|action|version".
    // Only these fields enter the id: the payload is bound by its own hash, and the
    // tenant namespace makes the id differ between clinics. ArgumentError "entityId"
    // when the entity id is not canonical (checked before any hashing).
    static QString eventIdFor(SyncAction action, QStringView sourceDeviceId, QStringView entityId,
                              SyncEntityType entityType, QStringView tenantNamespace, const SyncVersion& version);

private:
    friend class SyncMutationBatch;
    struct Mutation {
        SyncAction action;
        QString entityId;
        SyncEntityType entityType;
        DomainWrite write;
        PayloadBuilder payload;
        PostWriteFence fence;
    };
    // Where an append runs: in a transaction that any failure of it rolls back whole (a batch,
    // a one-mutation transaction), or in a caller's transaction that may go on after a failure.
    enum class AppendScope { wholeTransaction, callerTransaction };
    // The device's clock row and sequence rows as a batch holds them in memory (each read on
    // the first append that needs it; the loaded values tell whether a write is due).
    struct HeldCounters {
        bool clockLoaded = false;
        std::optional<SyncHybridClock::ClockRow> loadedClock;
        std::optional<SyncHybridClock::ClockRow> clock;
        std::optional<DefaultSyncSequenceAllocator::Rows> loadedSequences;
        std::optional<DefaultSyncSequenceAllocator::Rows> sequences;
        // The highest version (physical, logical) among the outbox rows from this device that
        // could meet a version this batch allocates, read at the first append (none: no row).
        // An event allocated above it cannot collide with a stored row: its outbox reads are
        // skipped.
        bool outboxCeilingRead = false;
        std::optional<std::pair<std::int64_t, std::int64_t>> outboxCeiling;
    };
    // Appends one mutation inside tx; the written record, or none for an exact duplicate.
    // With held counters (a whole-transaction batch only) the clock and sequence steps happen
    // in memory.
    std::optional<SyncEventRecord> appendMutation(Database& tx, const Mutation& mutation,
                                                  AppendScope scope = AppendScope::callerTransaction,
                                                  HeldCounters* held = nullptr);
    // The phases of one append: the version and sequence, the event's writes, and the two ways a
    // whole-transaction append decides whether it needs the savepoint.
    struct Append;
    SyncVersion allocateVersion(Append& a);
    std::int64_t allocateSequence(Append& a);
    void writeEvent(Append& a, const SyncVersion& version, const std::function<void()>& discard);
    void appendWithHeldCounters(Append& a);
    void appendInWholeTransaction(Append& a);
    // Writes what a batch's held counters moved to, inside its transaction.
    void writeHeldCounters(Database& tx, const HeldCounters& held);
    QList<SyncEventRecord> commitOne(const Mutation& mutation);
    // Runs body in a transaction; collect says whether the records are gathered.
    QList<SyncEventRecord> runBatch(bool collect, const std::function<void(SyncMutationBatch&)>& body);

    std::shared_ptr<Database> _db;
    QString _deviceId;
    QString _tenantNamespace;
    std::shared_ptr<const Clock> _clock;
    std::shared_ptr<SyncSequenceAllocator> _allocator;
    bool _defaultAllocator = false;
};

// The collector a batch commit hands its body: appendMutation runs one mutation in the batch's
// transaction, after every earlier append (the savepoint is never open twice). A failed append
// throws its failure and is remembered (the first one fails the commit); later appends still run.
class SyncMutationBatch {
public:
    Database& transaction() const { return _tx; }

    // From the next append on, this device's clock row (and, with the default allocator, its
    // sequence rows) are read once, stepped in memory and written once before the batch commits,
    // instead of being read and written by every event. The versions, sequences and stored rows
    // are the same; only for a batch whose appends are the only writers of those rows until it
    // commits (no other event store, inbound apply or clock observation in its transaction),
    // such as a bulk import. The outbox rows from this device are read once as well, and an
    // event whose version lies above all of them skips the per-event outbox reads (its id and
    // its version cannot be taken); so no other writer may add outbox rows in the transaction.
    void holdCounterRows()
    {
        if (!_held)
            _held.emplace();
    }

    // Appends so far whose event was an exact duplicate of an outbox row: their writes were
    // discarded with the event, though the append returned normally.
    qint64 discardedDuplicates() const { return _discarded; }

    template <class R>
    R appendMutation(SyncAction action, const QString& entityId, SyncEntityType entityType,
                     std::function<JsonObject(const R&, const SyncVersion&)> payload,
                     std::function<R(Database&, const SyncVersion&)> write)
    {
        std::optional<R> result;
        run(SyncEventStore::Mutation{action, entityId, entityType,
                                     [&](Database& tx, const SyncVersion& v) { result.emplace(write(tx, v)); },
                                     [&](const SyncVersion& v) { return payload(*result, v); },
                                     {}});
        return std::move(*result);
    }

private:
    friend class SyncEventStore;
    SyncMutationBatch(SyncEventStore& store, Database& tx, bool collect) : _store(store), _tx(tx), _collect(collect) {}
    void run(const SyncEventStore::Mutation& mutation);

    SyncEventStore& _store;
    Database& _tx;
    bool _collect;
    qint64 _discarded = 0;
    std::exception_ptr _firstFailure;
    QList<SyncEventRecord> _records;
    std::optional<SyncEventStore::HeldCounters> _held;
};

// ---------------------------------------------------------------------------------------------

template <class R>
SyncCommitResult<R> SyncEventStore::commitMutationWithEvents(SyncAction action, const QString& entityId,
                                                             SyncEntityType entityType,
                                                             std::function<JsonObject(const R&, const SyncVersion&)> payload,
                                                             std::function<R(Database&, const SyncVersion&)> write,
                                                             PostWriteFence postWriteFence)
{
    std::optional<R> result;
    QList<SyncEventRecord> events =
        commitOne(Mutation{action, entityId, entityType,
                           [&](Database& tx, const SyncVersion& v) { result.emplace(write(tx, v)); },
                           [&](const SyncVersion& v) { return payload(*result, v); }, std::move(postWriteFence)});
    return SyncCommitResult<R>{std::move(*result), std::move(events)};
}

template <class R>
SyncCommitResult<R> SyncEventStore::commitMutationWithEventsInTransaction(
    Database& tx, SyncAction action, const QString& entityId, SyncEntityType entityType,
    std::function<JsonObject(const R&, const SyncVersion&)> payload, std::function<R(Database&, const SyncVersion&)> write)
{
    std::optional<R> result;
    auto record = appendMutation(tx, Mutation{action, entityId, entityType,
                                              [&](Database& t, const SyncVersion& v) { result.emplace(write(t, v)); },
                                              [&](const SyncVersion& v) { return payload(*result, v); },
                                              {}});
    QList<SyncEventRecord> events;
    if (record)
        events.append(std::move(*record));
    return SyncCommitResult<R>{std::move(*result), std::move(events)};
}

template <class R>
SyncCommitResult<R> SyncEventStore::commitBatchWithEvents(const std::function<R(SyncMutationBatch&)>& body)
{
    std::optional<R> result;
    QList<SyncEventRecord> events = runBatch(true, [&](SyncMutationBatch& batch) { result.emplace(body(batch)); });
    return SyncCommitResult<R>{std::move(*result), std::move(events)};
}

template <class R>
R SyncEventStore::commitBatch(const std::function<R(SyncMutationBatch&)>& body)
{
    std::optional<R> result;
    runBatch(false, [&](SyncMutationBatch& batch) { result.emplace(body(batch)); });
    return std::move(*result);
}
