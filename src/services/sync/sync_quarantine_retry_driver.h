#pragma once

#include "runtime/instant.h"
#include "services/sync/sync_apply_engine.h"
#include "services/sync/sync_apply_policy.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class Database;

// Drives the quarantine's retry schedule. Every inbound event goes through receive(): a
// refused event (or one whose apply failed, such as an erasure barrier that rolled back) is
// recorded in sync_quarantine and kept, exactly as received, in sync_quarantine_held_events;
// runDue() applies each held event again once its next_attempt_at has come, so a transient
// refusal ("future_version", a missing storage key) resolves when its cause is gone without a
// peer sending the event again. A held event leaves with the resolution of its row.
class SyncQuarantineRetryDriver {
public:
    static constexpr const char* kApplyFailedCode = "sync_apply_failed";

    // How a held event is applied again: the record, its policy and the driver's terminal write.
    using Apply = std::function<SyncApplyResult(const SyncEventRecord& record, SyncApplyPolicy policy,
                                                const SyncApplyEngine::TerminalWrite& terminalWrite)>;

    SyncQuarantineRetryDriver(std::shared_ptr<Database> db, SyncApplyEngine& engine, std::shared_ptr<const Clock> clock);
    // Over an apply path of the caller's (the database service's inbound apply, which picks the
    // engine of the lifecycle in force at each attempt) and the tenant its rows are recorded under.
    SyncQuarantineRetryDriver(std::shared_ptr<Database> db, Apply apply, std::function<QString()> tenant,
                              std::shared_ptr<const Clock> clock);

    // Creates the held-event table (idempotent, inside the caller's transaction or its own).
    static void installSchema(Database& db);

    // Applies one inbound event. A failure that is not a refusal is recorded (with
    // "sync_apply_failed") in a transaction of its own, the event is held, and the failure
    // is rethrown.
    SyncApplyResult receive(const SyncEventRecord& record, const QString& transport, const QString& sourceRef,
                            SyncApplyPolicy policy = SyncApplyPolicy::versioned);
    // Applies every held event whose row is due, oldest due first; the number of events tried.
    int runDue(int limit = 100);
    // When the next held event falls due, if any.
    std::optional<Instant> nextDueAt();
    // Events held for a retry.
    qint64 heldCount();
    // Inside the transaction that recorded an inbound quarantine row for record: keeps the event,
    // exactly as received, so that runDue() can apply it again.
    static void hold(Database& tx, const QString& quarantineId, const SyncEventRecord& record, const QString& transport,
                     const QString& sourceRef, SyncApplyPolicy policy);
    // Called after receive() held an event or let one go (after its transaction), so that a
    // scheduler can re-arm its timer; not called for the retries of runDue().
    void setHeldChanged(std::function<void()> callback) { _heldChanged = std::move(callback); }

private:
    SyncApplyResult attempt(const SyncEventRecord& record, const QString& transport, const QString& sourceRef,
                            SyncApplyPolicy policy, bool& heldChanged);
    static QString encodeRecord(const SyncEventRecord& record);
    static std::optional<SyncEventRecord> decodeRecord(const QString& text);
    Instant now() const;

    std::shared_ptr<Database> _db;
    Apply _apply;
    std::function<QString()> _tenant;
    std::shared_ptr<const Clock> _clock;
    std::function<void()> _heldChanged;
};
