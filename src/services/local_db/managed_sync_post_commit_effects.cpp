/*
 * Maintains the media recovery queue table and hands committed sync events to the LAN sink on a
 * serial chain. A queue row is keyed by event ID and path and moves from pending to completed or
 * failed; enqueueing, the reopening methods and startup reconciliation bring it back to pending.
 * Workers take snapshots of due rows, and the row's request generation and content hash later tell
 * whether a snapshot still describes the live request. Methods that own their write signal the
 * change only after it has returned, while those given a transaction leave the signal to their
 * caller.
 */
#include "services/local_db/managed_sync_post_commit_effects.h"

#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/media/media_recovery_enqueue_denied.h"
#include "services/serial_task_queue.h"
#include "services/storage_path_manager.h"
#include "services/sync/sync_event_record.h"
#include "storage/database.h"

#include <QRegularExpression>
#include <algorithm>

namespace {

// SQL NULL and empty text stay distinct, so a hash that is not known is never confused with a
// stored empty one.
std::optional<QString> queueOptionalText(const SqlValue& v)
{
    if (v.isNull())
        return std::nullopt;
    return v.toText();
}

SqlValue queueOptionalValue(const std::optional<QString>& v) { return v ? SqlValue(*v) : SqlValue(); }

}  // namespace

ManagedSyncPostCommitEffects::ManagedSyncPostCommitEffects(SerialTaskQueue& deliveryChain, Dependencies deps)
    : _chain(deliveryChain), _deps(std::move(deps))
{
}

void ManagedSyncPostCommitEffects::enqueuePeerEvents(const QList<SyncEventRecord>& events)
{
    if (events.isEmpty())
        return;
    // The chain runs the bootstrap before anything posted after it, so the wait below never
    // waits for a task behind this one. The copy is taken here, before the caller goes on.
    const QList<SyncEventRecord> copy = events;
    // The task captures the callbacks and the events by value and not this object. If the wait
    // throws, the sink is skipped for this batch.
    _chain.post([wait = _deps.waitForBootstrap, sink = _deps.lanSink, copy] {
        try {
            if (wait)
                wait();
            if (sink)
                sink(copy);
        } catch (...) {
            // Best effort: the events are in the Drive outbox; the next batch goes on.
        }
    });
}

void ManagedSyncPostCommitEffects::emitChanged()
{
    if (!_deps.emitChanged)
        return;
    // Callers signal after their write is done, so a throwing listener must not make that write
    // look failed.
    try {
        _deps.emitChanged();
    } catch (...) {
    }
}

// Makes sure a recovery for this event and path is queued and due now, unless it is already
// completed. The statements in the transaction work as a sequence: clear older backup requests,
// insert if absent, fill in a missing hash, then revive what was there. Malformed arguments throw
// FormatError; a refused permission or patient check throws MediaRecoveryEnqueueDenied.
void ManagedSyncPostCommitEffects::enqueueMediaRecovery(const QString& eventId, const QString& path,
                                                        const std::optional<QString>& expectedContentHash,
                                                        const std::function<bool()>& isAuthorized,
                                                        const std::function<void(Database& tx)>& requireLivePatient)
{
    // No callback means permitted, while a callback that throws counts as a refusal.
    const auto authorised = [&] {
        if (!isAuthorized)
            return;
        bool ok = false;
        try {
            ok = isAuthorized();
        } catch (...) {
            ok = false;
        }
        if (!ok)
            throw MediaRecoveryEnqueueDenied();
    };
    // Checked before the arguments, so a caller without permission gets the denial and not a
    // format error.
    authorised();
    if (expectedContentHash && !SyncMediaRecoveryEntry::isCanonicalHash(*expectedContentHash))
        throw FormatError(QStringLiteral("A canonical media hash is required."));
    // Outer whitespace is refused rather than trimmed, because the queue compares event IDs and
    // paths exactly: " a" and "a" would be two rows.
    if (eventId.isEmpty() || TextUtils::trim(eventId) != eventId)
        throw FormatError(QStringLiteral("A canonical event ID is required."));
    if (path.isEmpty() || TextUtils::trim(path) != path || !StoragePathManager::isPathSafe(path))
        throw FormatError(QStringLiteral("A safe relative media path is required."));
    // A text payload sentinel ends here with no row and no signal, though the checks above still
    // apply to it.
    if (StoragePathManager::isTextPayloadSentinel(path))
        return;
    // One time stamp serves the whole call, so a new row has equal creation, update and due times
    // and is already due for the next dueMediaRecoveries.
    const QString now = _deps.nowIso();
    // Any exception from the patient check, a database error included, reaches the caller as the
    // same denial.
    const auto live = [&](Database& tx) {
        if (!requireLivePatient)
            return;
        try {
            requireLivePatient(tx);
        } catch (...) {
            throw MediaRecoveryEnqueueDenied();
        }
    };
    static const QRegularExpression backup(QStringLiteral("^local-backup:([a-f0-9]{64}):[a-f0-9-]{36}$"));
    _deps.database->transaction([&](Database& tx) {
        // Permission may lapse between the first check and the start of the transaction, or while
        // the patient check runs, so it is asked again on both sides of that check.
        authorised();
        live(tx);
        authorised();
        const QRegularExpressionMatch m = backup.match(eventId);
        // A backup event ID is a 64-digit hash plus a 36-character suffix. Earlier requests for
        // the same path and hash are removed whatever their suffix or status, so they don't pile
        // up. The prefix has 13 + 64 = 77 characters; the query compares the first 78, colon
        // included, or the bare prefix as the whole ID.
        if (m.hasMatch()) {
            const QString prefix = QStringLiteral("local-backup:") + m.captured(1);
            tx.execute(QStringLiteral("DELETE FROM sync_media_recovery_queue WHERE path = ?1 AND (event_id = ?2 "
                                      "OR substr(event_id, 1, length(?2) + 1) = ?2 || ':')"),
                       {path, prefix});
        }
        // An existing row keeps its status, attempt count and creation time here; the updates
        // below deal with it.
        tx.execute(QStringLiteral("INSERT INTO sync_media_recovery_queue (event_id, path, expected_content_hash, status, "
                                  "attempt_count, next_attempt_at, created_at, updated_at) "
                                  "VALUES (?1, ?2, ?3, 'pending', 0, ?4, ?4, ?4) ON CONFLICT(event_id, path) DO NOTHING"),
                   {eventId, path, queueOptionalValue(expectedContentHash), now});
        // Only a missing hash is filled in; a stored one is never replaced here. A snapshot taken
        // while the hash was missing stops being current once it is filled.
        if (expectedContentHash)
            tx.execute(QStringLiteral("UPDATE sync_media_recovery_queue SET expected_content_hash = ?3 "
                                      "WHERE event_id = ?1 AND path = ?2 AND expected_content_hash IS NULL "
                                      "AND status <> 'completed'"),
                       {eventId, path, *expectedContentHash});
        // Must come before the next update, which turns failed into pending and would leave
        // nothing to match. A failed row at generation 2 comes back as 3, so snapshots from before
        // the failure no longer match; a row still pending keeps its generation.
        tx.execute(QStringLiteral("UPDATE sync_media_recovery_queue SET request_generation = request_generation + 1 "
                                  "WHERE event_id = ?1 AND path = ?2 AND status = 'failed'"),
                   {eventId, path});
        // Also cuts short the waiting time of a pending row. The attempt count is left as it was,
        // so asking again does not grant a fresh set of attempts.
        tx.execute(QStringLiteral("UPDATE sync_media_recovery_queue SET status = 'pending', next_attempt_at = ?3, "
                                  "last_error_code = NULL, updated_at = ?3 "
                                  "WHERE event_id = ?1 AND path = ?2 AND status <> 'completed'"),
                   {eventId, path, now});
        // The patient is checked once more after the writes, so a refusal at this point leaves the
        // transaction body by exception instead of completing it.
        live(tx);
    });
    emitChanged();
}

// Reads without claiming: the rows stay pending, so a second call can return the same ones. Each
// snapshot carries the hash and generation that isCurrentIn compares later.
QList<SyncMediaRecoveryEntry> ManagedSyncPostCommitEffects::dueMediaRecoveries(int limit)
{
    // A negative LIMIT would mean no limit in SQLite.
    if (limit < 1)
        return {};
    QList<SyncMediaRecoveryEntry> out;
    for (const SqlRow& r : _deps.database->query(
             QStringLiteral("SELECT event_id, path, attempt_count, expected_content_hash, request_generation "
                            "FROM sync_media_recovery_queue WHERE status = 'pending' AND next_attempt_at <= ?1 "
                            "ORDER BY next_attempt_at ASC, created_at ASC LIMIT ?2"),
             {_deps.nowIso(), limit})) {
        SyncMediaRecoveryEntry e;
        e.eventId = r.at(0).isNull() ? QString() : r.at(0).toText();
        e.path = r.at(1).isNull() ? QString() : r.at(1).toText();
        e.attemptCount = r.at(2).isNull() ? 0 : int(r.at(2).toInteger());
        e.storedContentHash = queueOptionalText(r.at(3));
        e.requestGeneration = r.at(4).isNull() ? 0 : r.at(4).toInteger();
        out.append(e);
    }
    return out;
}

// True while the row is pending with the snapshot's generation and hash. A missing hash matches
// only a missing hash, because comparing NULL with = is never true; a snapshot without a hash is
// therefore stale once the row has gained one.
bool ManagedSyncPostCommitEffects::isCurrentIn(Database& tx, const SyncMediaRecoveryEntry& entry)
{
    return tx.queryValue(QStringLiteral("SELECT COUNT(*) FROM sync_media_recovery_queue WHERE event_id = ?1 AND path = ?2 "
                                        "AND status = 'pending' AND request_generation = ?3 AND "
                                        "((?4 IS NULL AND expected_content_hash IS NULL) OR expected_content_hash = ?4)"),
                         {entry.eventId, entry.path, entry.requestGeneration, queueOptionalValue(entry.storedContentHash)})
               .toInteger()
        > 0;
}

// Works inside the caller's transaction, so that the completion belongs with the caller's other
// writes. It emits no change signal, and a stale snapshot throws instead of returning false.
void ManagedSyncPostCommitEffects::completeMediaRecoveryIn(Database& tx, const SyncMediaRecoveryEntry& entry)
{
    if (!isCurrentIn(tx, entry))
        throw StateError(QStringLiteral("media_recovery_row_not_current"));
    const QString now = _deps.nowIso();
    const qint64 changed = tx.execute(QStringLiteral("UPDATE sync_media_recovery_queue SET status = 'completed', "
                                                     "last_attempt_at = ?3, last_error_code = NULL, updated_at = ?3 "
                                                     "WHERE event_id = ?1 AND path = ?2 AND status = 'pending'"),
                                      {entry.eventId, entry.path, now})
                               .changes;
    // The currency check and the update are separate statements; the count confirms that the
    // update itself still found the pending row.
    if (changed != 1)
        throw StateError(QStringLiteral("media_recovery_row_not_current"));
}

// Takes back a completion and books it as a failed attempt, with the same delay rule as
// recordCurrentMediaRecoveryOutcome. The row must still be completed at the snapshot's generation,
// which stays unchanged; the hash is not compared.
bool ManagedSyncPostCommitEffects::reopenCompletedMediaRecovery(const SyncMediaRecoveryEntry& entry,
                                                               const QString& errorCode)
{
    const QString now = _deps.nowIso();
    const bool changed = _deps.database->transaction([&](Database& tx) {
        const QList<SqlRow> rows = tx.query(QStringLiteral("SELECT attempt_count FROM sync_media_recovery_queue "
                                                           "WHERE event_id = ?1 AND path = ?2 AND status = 'completed' "
                                                           "AND request_generation = ?3"),
                                            {entry.eventId, entry.path, entry.requestGeneration});
        if (rows.isEmpty())
            return false;
        const qint64 a = rows.first().at(0).isNull() ? 0 : rows.first().at(0).toInteger();
        // The clamp only bounds the shift that gives the delay in minutes; the stored count is a +
        // 1. A count of 0 waits 1 minute and becomes 1.
        const int n = int(std::clamp<qint64>(a, 0, kMaximumAttempts));
        // With a count of kMaximumAttempts - 1 this attempt is the last and the row fails. A next
        // attempt time is still written, but dueMediaRecoveries reads only pending rows.
        const QString status = a + 1 < kMaximumAttempts ? QStringLiteral("pending") : QStringLiteral("failed");
        return tx.execute(QStringLiteral("UPDATE sync_media_recovery_queue SET status = ?3, attempt_count = ?4, "
                                         "last_attempt_at = ?5, last_error_code = ?6, next_attempt_at = ?7, updated_at = ?5 "
                                         "WHERE event_id = ?1 AND path = ?2 AND status = 'completed' AND request_generation = ?8"),
                          {entry.eventId, entry.path, status, a + 1, now, errorCode, _deps.nowPlusMinutesIso(1 << n),
                           entry.requestGeneration})
                   .changes
            > 0;
    });
    if (changed)
        emitChanged();
    return changed;
}

// Reopens completed rows that carry this code. Such rows come from
// recordCurrentMediaRecoveryOutcome, which keeps an error code even when it records success;
// completeMediaRecoveryIn clears the code, so its rows are not matched.
int ManagedSyncPostCommitEffects::reopenDriveDeferredMediaRecoveries(const QString& code)
{
    // A read first: most drains find nothing to reopen and need no write transaction.
    if (_deps.database
            ->queryValue(QStringLiteral("SELECT EXISTS (SELECT 1 FROM sync_media_recovery_queue "
                                        "WHERE status = 'completed' AND last_error_code = ?1)"),
                         {code})
            .toInteger()
        == 0)
        return 0;
    const QString now = _deps.nowIso();
    // The conditions are repeated because rows can change after the read. Clearing the code keeps
    // a second call from reopening the same rows, the new generation makes older snapshots stale,
    // and the attempts start again from 0.
    const qint64 reopened =
        _deps.database
            ->execute(QStringLiteral("UPDATE sync_media_recovery_queue SET status = 'pending', attempt_count = 0, "
                                     "request_generation = request_generation + 1, next_attempt_at = ?2, "
                                     "last_error_code = NULL, updated_at = ?2 "
                                     "WHERE status = 'completed' AND last_error_code = ?1"),
                      {code, now})
            .changes;
    if (reopened > 0)
        emitChanged();
    return int(reopened);
}

// The answer holds only for the moment of the read. A caller that then writes an outcome should
// pass the snapshot along, so that it is checked again within the transaction.
bool ManagedSyncPostCommitEffects::isMediaRecoveryCurrent(const SyncMediaRecoveryEntry& entry)
{
    return isCurrentIn(*_deps.database, entry);
}

// Records the end of one attempt on a pending row and returns false, writing nothing, when there
// is no such row. With an expected entry the row must also match that snapshot; without one, being
// pending is enough.
bool ManagedSyncPostCommitEffects::recordCurrentMediaRecoveryOutcome(const std::optional<QString>& errorCode,
                                                                     const QString& eventId, const QString& path,
                                                                     bool recovered,
                                                                     const std::optional<SyncMediaRecoveryEntry>& expectedEntry)
{
    const QString now = _deps.nowIso();
    const bool changed = _deps.database->transaction([&](Database& tx) {
        if (expectedEntry
            && (expectedEntry->eventId != eventId || expectedEntry->path != path || !isCurrentIn(tx, *expectedEntry)))
            return false;
        // Success may still carry a code, which reopenDriveDeferredMediaRecoveries can later
        // search for.
        if (recovered) {
            return tx.execute(QStringLiteral("UPDATE sync_media_recovery_queue SET status = 'completed', "
                                             "last_attempt_at = ?3, last_error_code = ?4, updated_at = ?3 "
                                             "WHERE event_id = ?1 AND path = ?2 AND status = 'pending'"),
                              {eventId, path, now, queueOptionalValue(errorCode)})
                       .changes
                > 0;
        }
        const QList<SqlRow> rows = tx.query(QStringLiteral("SELECT attempt_count FROM sync_media_recovery_queue "
                                                           "WHERE event_id = ?1 AND path = ?2 AND status = 'pending'"),
                                            {eventId, path});
        if (rows.isEmpty())
            return false;
        const qint64 a = rows.first().at(0).isNull() ? 0 : rows.first().at(0).toInteger();
        // The delay doubles with each failure: a count of 2 waits 1 << 2 = 4 minutes and is stored
        // as 3, and a count of 3 waits 8.
        const int n = int(std::clamp<qint64>(a, 0, kMaximumAttempts));
        const QString status = a + 1 < kMaximumAttempts ? QStringLiteral("pending") : QStringLiteral("failed");
        return tx.execute(QStringLiteral("UPDATE sync_media_recovery_queue SET status = ?3, attempt_count = ?4, "
                                         "last_attempt_at = ?5, last_error_code = ?6, next_attempt_at = ?7, updated_at = ?5 "
                                         "WHERE event_id = ?1 AND path = ?2 AND status = 'pending'"),
                          {eventId, path, status, a + 1, now, errorCode.value_or(QStringLiteral("transfer_failed")),
                           _deps.nowPlusMinutesIso(1 << n)})
                   .changes
            > 0;
    });
    if (changed)
        emitChanged();
    return changed;
}

// Passes no snapshot, so the outcome lands on whichever request is pending under this key at the
// time.
void ManagedSyncPostCommitEffects::recordMediaRecoveryOutcome(const std::optional<QString>& errorCode,
                                                              const QString& eventId, const QString& path, bool recovered)
{
    (void)recordCurrentMediaRecoveryOutcome(errorCode, eventId, path, recovered);
}

QMap<QString, qint64> ManagedSyncPostCommitEffects::mediaRecoveryStatusCounts()
{
    QMap<QString, qint64> out;
    // Adding instead of assigning merges rows without a status into any stored as "unknown": 2 and
    // 3 give 5.
    for (const SqlRow& r : _deps.database->query(
             QStringLiteral("SELECT status, COUNT(*) FROM sync_media_recovery_queue GROUP BY status")))
        out[r.at(0).isNull() ? QStringLiteral("unknown") : r.at(0).toText()] += r.at(1).toInteger();
    return out;
}

// Deletes the row in any status and signals even when none matched.
void ManagedSyncPostCommitEffects::retire(const QString& eventId, const QString& path)
{
    _deps.database->execute(QStringLiteral("DELETE FROM sync_media_recovery_queue WHERE event_id = ?1 AND path = ?2"),
                            {eventId, path});
    emitChanged();
}

// Queues the loaded candidates again. For each, enqueueMediaRecovery covers rows that are absent,
// pending or failed, and the update after it covers completed ones, which enqueueing leaves alone.
void ManagedSyncPostCommitEffects::reconcileMissingMediaOnStartup()
{
    // Case and outer spaces are ignored, so " TEXT_PAYLOAD " is removed as well.
    _deps.database->execute(
        QStringLiteral("DELETE FROM sync_media_recovery_queue WHERE lower(trim(path)) = 'text_payload'"));
    const QList<SyncMediaRecoveryCandidate> candidates =
        _deps.loadRecoveryCandidates ? _deps.loadRecoveryCandidates() : QList<SyncMediaRecoveryCandidate>();
    for (const SyncMediaRecoveryCandidate& c : candidates) {
        // Only a format error moves on to the next candidate; any other exception ends the whole
        // reconciliation.
        try {
            enqueueMediaRecovery(c.eventId, c.path, c.expectedContentHash);
            const QString now = _deps.nowIso();
            // A completed row is reopened only if the hashes agree. Candidate hash A matches a
            // stored A or a missing hash, which it then fills in, but not a stored B; a candidate
            // without a hash matches only a row without one.
            const qint64 reopened =
                _deps.database
                    ->execute(QStringLiteral(
                                  "UPDATE sync_media_recovery_queue SET status = 'pending', "
                                  "expected_content_hash = COALESCE(expected_content_hash, ?3), "
                                  "request_generation = request_generation + 1, attempt_count = 0, next_attempt_at = ?4, "
                                  "last_attempt_at = NULL, last_error_code = NULL, updated_at = ?4 "
                                  "WHERE event_id = ?1 AND path = ?2 AND status = 'completed' AND "
                                  "((?3 IS NULL AND expected_content_hash IS NULL) OR "
                                  "(?3 IS NOT NULL AND (expected_content_hash IS NULL OR expected_content_hash = ?3)))"),
                              {c.eventId, c.path, queueOptionalValue(c.expectedContentHash), now})
                    .changes;
            if (reopened > 0)
                emitChanged();
        } catch (const FormatError&) {
            // A malformed candidate is skipped.
        }
    }
}
