/*
 * Takes due rows from the erasure queue through a local phase, which removes the file and its
 * publication record, and then a remote phase, which deletes the Drive copies and finally the row.
 * Rows are first parsed into a checked entry, and those that don't parse are blocked. Failed steps
 * write a retry or a block back to the row, guarded by the snapshot taken when it was read. A
 * mutex, a generation counter and the stored last result let concurrent callers share one run.
 */
#include "services/sync/patient_erasure_media_drainer.h"

#include "runtime/text_utils.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "storage/database.h"
#include "storage/sql_row.h"

#include <algorithm>

namespace {

using Row = PatientErasureMediaQueue::Row;
using Q = PatientErasureMediaQueue;

// Refuses non-text, empty text, surrounding blanks and control characters: "a b" passes, "a\nb"
// does not.
bool isCleanText(const SqlValue& v)
{
    if (v.type() != SqlValue::Type::Text)
        return false;
    const QString& t = v.text();
    if (t.isEmpty() || TextUtils::trim(t) != t)
        return false;
    return std::none_of(t.begin(), t.end(), [](QChar c) { return c.unicode() < 32 || c.unicode() == 127; });
}

// The placeholders in sets come before those of the predicate, so args must precede whereArgs. A
// row altered since it was read no longer matches: nothing is written and the result is 0.
qint64 update(Database& db, const QString& sets, const QList<SqlValue>& args, const Row& snapshot)
{
    const auto [where, whereArgs] = Q::snapshotPredicate(snapshot);
    return db.execute(QStringLiteral("UPDATE patient_erasure_media_queue SET ") + sets + QStringLiteral(" WHERE ") + where,
                      args + whereArgs)
        .changes;
}

}  // namespace

// The typed form of a queue row. The raw row is kept beside it unchanged, because the snapshot
// predicate has to compare the stored values and not the canonical ones.
struct PatientErasureMediaDrainer::Entry {
    Row row;
    QString tenant, path, patientId, kind;
    QStringList locators;
    std::optional<ClinicalDriveBindingIdentity> binding;
    qint64 attempts = 0;
    QString nextAttemptAt, createdAt;

    // Gives nothing as soon as one column breaks the rules; run() then blocks the row as
    // malformed.
    static std::optional<Entry> fromRow(const Row& row)
    {
        for (const char* c : {"tenant_namespace", "event_id", "path", "patient_id", "doc_type"})
            if (!isCleanText(row.value(QString::fromLatin1(c))))
                return std::nullopt;
        const SqlValue status = row.value(QStringLiteral("status"));
        const SqlValue attempts = row.value(QStringLiteral("attempt_count"));
        if (status.toText() != QLatin1String("pending") || attempts.type() != SqlValue::Type::Integer
            || attempts.integer() < 0)
            return std::nullopt;
        const auto next = Q::canonicalizeTimestamp(row.value(QStringLiteral("next_attempt_at")));
        const auto created = Q::canonicalizeTimestamp(row.value(QStringLiteral("created_at")));
        // updated_at is checked but not kept, since a retry or a block writes a new one.
        if (!next || !created || !Q::canonicalizeTimestamp(row.value(QStringLiteral("updated_at"))))
            return std::nullopt;
        const SqlValue last = row.value(QStringLiteral("last_attempt_at"));
        if (!last.isNull() && !Q::canonicalizeTimestamp(last))
            return std::nullopt;
        const SqlValue code = row.value(QStringLiteral("last_error_code"));
        if (!code.isNull() && !isCleanText(code))
            return std::nullopt;
        const SqlValue issuer = row.value(QStringLiteral("remote_google_issuer"));
        const SqlValue subject = row.value(QStringLiteral("remote_google_subject"));
        const SqlValue generation = row.value(QStringLiteral("remote_google_binding_generation"));
        // The binding is all or nothing. An issuer and a subject with a null generation satisfy
        // neither test, so the row is malformed; generation 0 is valid.
        const bool none = issuer.isNull() && subject.isNull() && generation.isNull();
        const bool all = isCleanText(issuer) && isCleanText(subject) && generation.type() == SqlValue::Type::Integer
                         && generation.integer() >= 0;
        if (!none && !all)
            return std::nullopt;
        Entry e;
        e.row = row;
        e.tenant = row.value(QStringLiteral("tenant_namespace")).text();
        e.path = row.value(QStringLiteral("path")).text();
        e.patientId = row.value(QStringLiteral("patient_id")).text();
        e.kind = row.value(QStringLiteral("doc_type")).text();
        const SqlValue locator = row.value(QStringLiteral("remote_current_locator"));
        // A null locator is not malformed. It leaves the list empty, and remotePhase() decides
        // what that means.
        if (!locator.isNull()) {
            const auto set = Q::locatorSet(locator, e.path);
            if (!set)
                return std::nullopt;
            e.locators = *set;
        }
        if (all)
            e.binding = ClinicalDriveBindingIdentity{issuer.text(), subject.text(), generation.integer()};
        e.attempts = attempts.integer();
        e.nextAttemptAt = *next;
        e.createdAt = *created;
        return e;
    }
};

PatientErasureMediaDrainer::PatientErasureMediaDrainer(std::shared_ptr<Database> db, Callbacks callbacks)
    : _db(std::move(db)), _c(std::move(callbacks))
{
}

qint64 PatientErasureMediaDrainer::retryDelaySeconds(qint64 attempts)
{
    // Clamping before the shift keeps the shift count within 0 to 10. Three attempts give 60 << 3
    // = 480 s, nine give 30,720 s, and ten would give 61,440 s, which the cap lowers to 43,200 s.
    const qint64 n = std::clamp<qint64>(attempts, 0, 10);
    return std::min<qint64>(60LL << n, 43'200);
}

PatientErasureMediaDrainReport PatientErasureMediaDrainer::drain(int limit)
{
    if (limit < 1)
        return {};
    std::unique_lock lock(_mutex);
    if (_running) {
        // One drain at a time: a caller that arrives meanwhile shares its report.
        const std::uint64_t generation = _generation;
        // The hook runs with the mutex held, so it must not call drain() on this object.
        if (_c.joiningDrainUnderWay)
            _c.joiningDrainUnderWay();
        // Waiting for the generation to change, and not for _running to fall, lets a joiner wake
        // properly even if a further drain has started before it gets the lock.
        _done.wait(lock, [&] { return _generation != generation; });
        // The joined drain's future is the caller's: its failure reaches every caller.
        if (_lastFailure)
            std::rethrow_exception(_lastFailure);
        return _last;
    }
    _running = true;
    // The run goes on without the mutex, so that later callers can get in, see _running and wait.
    lock.unlock();
    PatientErasureMediaDrainReport report;
    try {
        report = run(limit);
    } catch (...) {
        // The failure path must do the same bookkeeping as success. If _running stayed true, every
        // later caller would join a drain that no longer exists and wait for ever.
        lock.lock();
        _running = false;
        ++_generation;
        _last = {};
        _lastFailure = std::current_exception();
        _done.notify_all();
        throw;
    }
    lock.lock();
    _running = false;
    ++_generation;
    _last = report;
    // Clears the failure of an earlier drain, which would otherwise be rethrown to callers who
    // joined this successful one.
    _lastFailure = nullptr;
    _done.notify_all();
    return report;
}

bool PatientErasureMediaDrainer::bindingHolds(const ClinicalDriveBindingIdentity& binding) const
{
    // Without a lease callback, or without a lease, no binding holds.
    const auto lease = _c.leaseBinding ? _c.leaseBinding() : std::nullopt;
    return lease && lease->matches(binding);
}

PatientErasureMediaDrainReport PatientErasureMediaDrainer::run(int limit)
{
    PatientErasureMediaDrainReport report;
    if (!_c.ready())
        return report;
    const Instant clock = _c.clock();
    const QString now = Q::formatUtcTimestamp(clock);
    const QString iso = SyncLegacyTimestamp::canonicalUtcRendering(clock);
    // next_attempt_at is compared as text, so the present moment is given in two renderings and a
    // row is due when either comparison holds. The oldest rows come first, with event and path as
    // tie-breakers.
    const QList<SqlRow> rows = _db->query(
        QStringLiteral("SELECT ") + Q::columns().join(u',')
            + QStringLiteral(" FROM patient_erasure_media_queue WHERE status = ? AND (next_attempt_at <= ? OR "
                             "next_attempt_at <= ?) ORDER BY created_at ASC, event_id ASC, path ASC LIMIT ?"),
        {QStringLiteral("pending"), now, iso, qint64(limit)});
    for (const SqlRow& r : rows) {
        const Row row = Q::rowFrom(r);
        const auto entry = Entry::fromRow(row);
        if (!entry) {
            blockMalformed(row, now);
            ++report.blocked;
            continue;
        }
        // Asked again for each row: if readiness is lost midway, the remaining rows are left
        // untouched for a later drain.
        if (!_c.ready())
            break;
        if (!_c.tenantAccepted(entry->tenant)) {
            block(*entry, now, QStringLiteral("tenant_not_accepted"));
            ++report.blocked;
            continue;
        }
        bool owned = false;
        try {
            // A thrown error and a plain "no" differ: the error says nothing about ownership and
            // leads to a retry, while "no" blocks the row.
            owned = _c.ownership(entry->path, entry->patientId, entry->kind);
        } catch (...) {
            retry(*entry, now, QStringLiteral("ownership_check_failed"));
            ++report.retrying;
            continue;
        }
        if (!owned) {
            block(*entry, now, QStringLiteral("ownership_not_confirmed"));
            ++report.blocked;
            continue;
        }
        QString absolute;
        try {
            absolute = _c.resolvePath(entry->path);
        } catch (...) {
            retry(*entry, now, QStringLiteral("path_resolution_failed"));
            ++report.retrying;
            continue;
        }
        // This value stands if the lock callback returns without running the action; the row is
        // then neither changed nor counted.
        Disposition disposition = Disposition::authorityUnavailable;
        _c.withFilePublication(absolute, [&] { disposition = localPhase(*entry, absolute, now, report); });
        switch (disposition) {
        case Disposition::deleted:
        case Disposition::absent: {
            // The deleted and absent counters wait for the remote phase. If the file is deleted
            // but a Drive copy fails, the row counts as retrying; a later drain finds the file
            // gone, and on success counts it as absent.
            bool finished = false;
            bool blocked = false;
            _c.withRemoteMutation(entry->path, [&] { finished = remotePhase(*entry, now, blocked); });
            if (blocked)
                ++report.blocked;
            else if (!finished)
                ++report.retrying;
            else if (disposition == Disposition::deleted)
                ++report.deleted;
            else
                ++report.absent;
            break;
        }
        case Disposition::authorityUnavailable: break;
        case Disposition::tenantNotAccepted:
        case Disposition::ownershipNotConfirmed: ++report.blocked; break;
        // The remaining dispositions are failed checks or steps for which localPhase() has already
        // written the retry.
        default: ++report.retrying; break;
        }
    }
    if (_c.debugPrint)
        _c.debugPrint(QStringLiteral("[PatientErasureMedia] attempted=%1 deleted=%2 absent=%3 retrying=%4 blocked=%5")
                          .arg(report.attempted)
                          .arg(report.deleted)
                          .arg(report.absent)
                          .arg(report.retrying)
                          .arg(report.blocked));
    return report;
}

PatientErasureMediaDrainer::Disposition PatientErasureMediaDrainer::localPhase(const Entry& e, const QString& absolute,
                                                                               const QString& now,
                                                                               PatientErasureMediaDrainReport& report)
{
    // Readiness, tenant and ownership are asked again because the earlier answers were given
    // before the publication lock was taken.
    if (!_c.ready())
        return Disposition::authorityUnavailable;
    if (!_c.tenantAccepted(e.tenant)) {
        block(e, now, QStringLiteral("tenant_not_accepted"));
        return Disposition::tenantNotAccepted;
    }
    try {
        if (!_c.ownership(e.path, e.patientId, e.kind)) {
            block(e, now, QStringLiteral("ownership_not_confirmed"));
            return Disposition::ownershipNotConfirmed;
        }
    } catch (...) {
        retry(e, now, QStringLiteral("ownership_check_failed"));
        return Disposition::ownershipCheckFailed;
    }
    // Counted once the file is about to be looked at.
    const auto forget = [&](Disposition success) {
        // Forgetting the publication is part of local success. If it throws, the row is retried
        // and the remote phase is not reached, even though the file is already gone.
        try {
            _c.forgetPublication(e.path);
            return success;
        } catch (...) {
            retry(e, now, QStringLiteral("publication_cleanup_failed"));
            return Disposition::publicationCleanupFailed;
        }
    };
    ++report.attempted;
    bool present = false;
    try {
        present = _c.exists(absolute);
    } catch (...) {
        retry(e, now, QStringLiteral("existence_check_failed"));
        return Disposition::existenceCheckFailed;
    }
    if (!present)
        return forget(Disposition::absent);
    bool removed = false;
    try {
        // An exception counts as "not removed", so that the second existence check below still
        // decides.
        removed = _c.deleteFile(absolute);
    } catch (...) {
        removed = false;
    }
    if (removed)
        return forget(Disposition::deleted);
    // The file may have vanished despite the failed delete, and then the goal is met. If this
    // check throws as well, the code falls through to delete_failed.
    try {
        if (!_c.exists(absolute))
            return forget(Disposition::absent);
    } catch (...) {
    }
    retry(e, now, QStringLiteral("delete_failed"));
    return Disposition::deleteFailed;
}

bool PatientErasureMediaDrainer::remotePhase(const Entry& e, const QString& now, bool& blocked)
{
    if (e.locators.isEmpty() || !e.binding) {
        // Nothing can have reached a Drive this clinic never connected.
        if (_c.driveNeverConnected && _c.driveNeverConnected())
            return complete(e, now, true);
        retry(e, now, e.locators.isEmpty() ? QStringLiteral("remote_locator_unavailable")
                                           : QStringLiteral("remote_identity_unavailable"));
        return false;
    }
    // A failure ends the loop and the next drain starts again at the first locator. That works
    // because a copy deleted earlier is reported as deletedOrAbsent and passed over.
    for (const QString& locator : e.locators) {
        if (!bindingHolds(*e.binding)) {
            retry(e, now, QStringLiteral("remote_account_mismatch"));
            return false;
        }
        GoogleDriveDeleteOutcome outcome = GoogleDriveDeleteOutcome::retryableFailure;
        try {
            outcome = _c.deleteRemoteCopy(e.path, locator, *e.binding);
        } catch (...) {
            retry(e, now, QStringLiteral("remote_delete_failed"));
            return false;
        }
        // The lease may have changed during the call, so even a successful outcome is accepted
        // only if the same binding still holds afterwards.
        if (!bindingHolds(*e.binding)) {
            retry(e, now, QStringLiteral("remote_account_mismatch"));
            return false;
        }
        switch (outcome) {
        case GoogleDriveDeleteOutcome::deletedOrAbsent: continue;
        case GoogleDriveDeleteOutcome::authorityUnavailable:
            retry(e, now, QStringLiteral("remote_authority_unavailable"));
            return false;
        case GoogleDriveDeleteOutcome::accountMismatch:
            retry(e, now, QStringLiteral("remote_account_mismatch"));
            return false;
        case GoogleDriveDeleteOutcome::retryableFailure:
            retry(e, now, QStringLiteral("remote_delete_failed"));
            return false;
        case GoogleDriveDeleteOutcome::rejected:
            // Drive's deletion refuses this path or locator for good (an unsafe path, a locator
            // of another shape): asking again can never succeed, so the row stops here, blocked
            // with its code for the queue's health, instead of retrying for ever.
            block(e, now, QStringLiteral("remote_delete_rejected"));
            // Tells run() to count the row as blocked; false alone would count it as retrying.
            blocked = true;
            return false;
        }
    }
    return complete(e, now, false);
}

bool PatientErasureMediaDrainer::complete(const Entry& e, const QString& now, bool localOnly)
{
    if (!localOnly) {
        if (!e.binding) {
            retry(e, now, QStringLiteral("remote_identity_unavailable"));
            return false;
        }
        // Checked once more right before the row goes, because deleting it discards the record of
        // which copies were owed.
        if (!bindingHolds(*e.binding)) {
            retry(e, now, QStringLiteral("remote_account_mismatch"));
            return false;
        }
    }
    // If a merge added a locator while the drain ran, the snapshot no longer matches, no row is
    // deleted and the result is false. The row survives with its new locator for a later drain.
    const auto [where, args] = Q::snapshotPredicate(e.row);
    return _db->execute(QStringLiteral("DELETE FROM patient_erasure_media_queue WHERE ") + where, args).changes == 1;
}

void PatientErasureMediaDrainer::retry(const Entry& e, const QString& now, const QString& code)
{
    // The failure being recorded is included, so a row that fails for the first time has n = 1 and
    // waits 120 s.
    const qint64 n = e.attempts + 1;
    // The delay runs from a fresh clock reading, not from now, which was taken at the start of the
    // run and may be well in the past.
    const QString next = Q::formatUtcTimestamp(_c.clock().plusSeconds(retryDelaySeconds(n)));
    update(*_db,
           QStringLiteral("status = 'pending', attempt_count = ?, next_attempt_at = ?, last_attempt_at = ?, "
                          "last_error_code = ?, created_at = ?, updated_at = ?"),
           {n, next, now, code, e.createdAt, now}, e.row);
}

void PatientErasureMediaDrainer::block(const Entry& e, const QString& now, const QString& code)
{
    // attempt_count and the time of the next attempt are kept. A blocked row is outside the
    // drain's query until something sets it back to pending.
    update(*_db,
           QStringLiteral("status = 'blocked', next_attempt_at = ?, created_at = ?, last_attempt_at = ?, "
                          "last_error_code = ?, updated_at = ?"),
           {e.nextAttemptAt, e.createdAt, now, code, now}, e.row);
}

void PatientErasureMediaDrainer::blockMalformed(const Row& row, const QString& now)
{
    // A row with a null key column is left as it is.
    for (const char* c : {"tenant_namespace", "event_id", "path"})
        if (row.value(QString::fromLatin1(c)).isNull())
            return;
    const SqlValue a = row.value(QStringLiteral("attempt_count"));
    // Unreadable values are replaced so that the blocked row has usable columns: a bad attempt
    // count becomes 0 and a bad time becomes now. The update is still matched against the raw
    // values.
    const qint64 attempts = a.type() == SqlValue::Type::Integer && a.integer() >= 0 ? a.integer() : 0;
    const QString next = Q::canonicalizeTimestamp(row.value(QStringLiteral("next_attempt_at"))).value_or(now);
    const QString created = Q::canonicalizeTimestamp(row.value(QStringLiteral("created_at"))).value_or(now);
    update(*_db,
           QStringLiteral("status = 'blocked', attempt_count = ?, next_attempt_at = ?, created_at = ?, "
                          "last_attempt_at = ?, last_error_code = 'malformed_entry', updated_at = ?"),
           {attempts, next, created, now, now}, row);
}
