/*
 * Applies a clinic-wide clear of the star ratings and keeps it in force against rating events that
 * arrive late with a version not above it. applyClear groups the ratings by canonical patient,
 * soft-deletes their rows, writes tombstone states and then restamps the ledger. barrier reads the
 * clear back from the shared setting's state, and applyBarrierState uses it to store a late rating
 * as already cleared. The methods write through the caller's transaction handle, so undoing a
 * clear that throws midway is left to the caller.
 */
#include "services/sync/sync_ratings_clear_barrier.h"

#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/sync/sync_apply_domain_writer.h"
#include "storage/database.h"

#include <QMap>

namespace {

using W = SyncApplyDomainWriter;

// Overwrites deleted_at even on a row that is already soft-deleted, so a cleared row carries the
// clear's time. An empty id list runs no statement.
void softDeleteRows(Database& tx, const QList<qint64>& ids, const QString& at)
{
    for (qint64 id : ids)
        tx.execute(QStringLiteral("UPDATE star_ratings SET deleted_at = ? WHERE id = ?"), {at, id});
}

// Whether the rating's patient is under an erasure barrier.
bool isErased(Database& tx, const SyncLogicalIdentity& identity)
{
    // The stored patient id is trimmed and upper-cased by the query but the aliases are bound as
    // they come, so they must already be in that form to match. Three aliases give IN (?,?,?).
    QList<SqlValue> aliases;
    for (const QString& a : identity.aliases)
        aliases.append(a);
    return !tx.query(QStringLiteral("SELECT 1 FROM patient_erasure_barriers WHERE UPPER(TRIM(patient_id)) IN (")
                         + QStringList(identity.aliases.size(), QStringLiteral("?")).join(u',') + QStringLiteral(") LIMIT 1"),
                     aliases)
                .isEmpty();
}

}  // namespace

// Ratings and entity states are both read and checked before the first write, so a corrupt
// identity stops the clear early; corrupt ledger metadata shows only after the ratings have been
// written.
void SyncRatingsClearBarrier::applyClear(Database& tx, const SyncValidatedEvent& clear)
{
    const SyncVersion& version = clear.record.version();
    QMap<QString, QList<qint64>> groups;  // canonical id -> row ids (ordered by canonical id)
    for (const SqlRow& r : tx.query(QStringLiteral("SELECT id, patient_id FROM star_ratings"))) {
        const QString pid = r.at(1).toText();
        if (r.at(1).isNull() || TextUtils::trim(pid).isEmpty())
            throw StateError(QStringLiteral("star_ratings_identity_corrupt"));
        groups[SyncApplyLedger::logicalIdentity(SyncEntityType::rating, pid).canonicalId].append(r.at(0).toInteger());
    }
    for (const SqlRow& r : tx.query(QStringLiteral("SELECT entity_id FROM sync_entity_state WHERE entity_type = ?"),
                                    {SyncEntityType(SyncEntityType::rating).entityType()})) {
        if (r.at(0).type() != SqlValue::Type::Text || TextUtils::trim(r.at(0).text()).isEmpty())
            throw StateError(QStringLiteral("sync_entity_state_corrupt"));
        // Indexing the map adds the identity with an empty list when it has no rating row, so a
        // rating known only by its state still gets a tombstone at the clear's version.
        groups[SyncApplyLedger::logicalIdentity(SyncEntityType::rating, r.at(0).text()).canonicalId];
    }
    QStringList order = groups.keys();
    std::sort(order.begin(), order.end(), TextUtils::lessUtf16);
    const QString at = SyncApplyLedger::versionIso(version);
    for (const QString& canonical : order) {
        const SyncLogicalIdentity identity = SyncApplyLedger::logicalIdentity(SyncEntityType::rating, canonical);
        const auto state = SyncApplyLedger::effectiveState(tx, SyncEntityType::rating, identity.aliases);
        // Only a strictly newer state keeps its rating. On equal versions the clear goes ahead, so
        // applying the same clear again writes the same time and state.
        if (state && state->version.compareTo(version) > 0)
            continue;
        // An erased patient's rating keeps the erasure's form and time; only its state moves.
        if (!isErased(tx, identity))
            softDeleteRows(tx, groups.value(canonical), at);
        SyncApplyLedger::writeState(tx, SyncEntityType::rating, identity, true, clear.record.id(), clear.payloadHash,
                                    version);
    }
    markDominatedLedgerStale(tx, version);
}

void SyncRatingsClearBarrier::markDominatedLedgerStale(Database& tx, const SyncVersion& clearVersion)
{
    const QList<SqlRow> rows = tx.query(
        QStringLiteral("SELECT event_id, version FROM sync_applied_events WHERE entity_type = ? AND outcome = 'applied'"),
        {SyncEntityType(SyncEntityType::rating).entityType()});
    for (const SqlRow& r : rows) {
        if (r.at(0).type() != SqlValue::Type::Text || r.at(1).type() != SqlValue::Type::Text)
            throw StateError(QStringLiteral("sync_applied_event_metadata_corrupt"));
        SyncVersion v(0, 0, QString());
        try {
            v = SyncApplyLedger::readVersion(r.at(1).text());
        } catch (const FormatError&) {
            throw StateError(QStringLiteral("sync_applied_event_metadata_corrupt"));
        }
        // An event at exactly the clear's version is dominated too. Rows with an outcome other
        // than 'applied' were left out by the query and keep it.
        if (v.compareTo(clearVersion) <= 0)
            tx.execute(QStringLiteral("UPDATE sync_applied_events SET outcome = 'stale' WHERE event_id = ?"),
                       {r.at(0).text()});
    }
}

std::optional<SyncStoredState> SyncRatingsClearBarrier::barrier(Database& tx)
{
    return SyncApplyLedger::effectiveState(tx, SyncEntityType::sharedSetting, {QStringLiteral("ratings_cleared_at")});
}

// The event's version is not compared here, so the caller must have found that the barrier holds
// it back. The state written takes its event id, hash and version from the barrier, so later
// events are measured against the clear.
void SyncRatingsClearBarrier::applyBarrierState(Database& tx, const SyncValidatedEvent& event,
                                                const SyncLogicalIdentity& identity, const SyncStoredState& barrier,
                                                SyncApplyDomainWriter& writer)
{
    if (isErased(tx, identity)) {
        // The rows keep the erasure's form and time (see applyClear).
        SyncApplyLedger::writeState(tx, SyncEntityType::rating, identity, true, barrier.lastEventId.value_or(QString()),
                                    barrier.payloadHash.value_or(QString()), barrier.version);
        return;
    }
    QList<SyncStoredRow> rows = W::ratingRows(tx, identity.aliases);
    // The newest rating seen below the clear is the one the cleared row holds, whichever came
    // first: a device that took the ratings before the clear holds the newest of them.
    if (event.record.action() == SyncAction::upsert
        && (rows.isEmpty() || SyncApplyLedger::outranksKnownUpserts(tx, event.record, identity))) {
        // A payload lacking one of these keys is not stored; rows that already exist are still
        // soft-deleted below.
        bool complete = true;
        for (const char* k : {"patient_id", "patient_name", "patient_phone", "rating", "rated_at", "updated_at", "deleted_at"})
            complete = complete && event.storageValues.contains(QString::fromLatin1(k));
        if (complete) {
            writer.upsertRating(tx, event, identity);
            // Read again because the upsert may have added a row whose id the soft delete needs.
            rows = W::ratingRows(tx, identity.aliases);
        }
    }
    QList<qint64> ids;
    for (const SyncStoredRow& row : rows)
        ids.append(row.value(QStringLiteral("id")).json().toInteger());
    // Must follow the upsert, so that whatever deleted_at it stored gives way to the clear's time.
    softDeleteRows(tx, ids, SyncApplyLedger::versionIso(barrier.version));
    SyncApplyLedger::writeState(tx, SyncEntityType::rating, identity, true, barrier.lastEventId.value_or(QString()),
                                barrier.payloadHash.value_or(QString()), barrier.version);
}
