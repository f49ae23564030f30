/*
 * Writes, retires and looks up star ratings, where deleting a row means setting its deleted_at
 * rather than removing it. Rows are found through a patient's identity aliases and grouped by
 * stored key, so the canonical key and older keys can be treated apart. Local changes pass through
 * a PatientMutationSink as pairs of callbacks: one writes the rows and returns the stored row, the
 * other encodes the sync payload from that row and the commit's version. Changes that came from
 * sync write the same tables directly and append no mutation, so they are not sent out again.
 * Setting a key's rating clears its tombstone setting, and retiring a key stores one.
 */
#include "services/patients/patient_ratings_store.h"
#include "services/local_write_binding_changed.h"

#include "runtime/clock.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/app_event_bus.h"
#include "services/patients/patient_identity_queries.h"
#include "services/patients/patient_mutation_sink.h"
#include "services/patients/patient_row_sql.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_version.h"
#include "storage/database.h"
#include "utils/clinic_date_time.h"
#include "utils/clinic_date_utils.h"

#include <QMap>
#include <QSet>
#include <algorithm>

namespace {

// Prefix of a settings key; the patient key is appended, so key P12 gives "tombstone_rating_P12".
const QString kTombstone = QStringLiteral("tombstone_rating_");
// Serves both as the settings key and as the entity key of the sharedSetting mutation.
const QString kClearedAt = QStringLiteral("ratings_cleared_at");

// Checks the binding from inside the transaction, so that a write meant for one database does not
// land after a rebind. A missing binding, or one without the transaction check, passes.
void requireCurrent(const std::optional<LocalWriteBinding>& binding, Database& tx)
{
    if (binding && binding->isCurrentInTransaction && !binding->isCurrentInTransaction(tx))
        throw LocalWriteBindingChanged(LocalWriteBindingChanged::Reason::databaseRebound);
}

// Row ids of one patient split by the key they are stored under. Ids are ascending within each
// list because the query orders by id, and callers rely on that when they take the first canonical
// row.
struct KeyedRows {
    QList<qint64> canonical;
    QMap<QString, QList<qint64>> legacy;  // sorted by key
};

// Finds rows under any alias, ignoring case and surrounding blanks in the stored patient_id. With
// liveOnly false the soft-deleted rows come too, which lets a write revive an old row instead of
// inserting another.
KeyedRows rowsByKey(Database& tx, const PatientIdentityQueries::Aliases& a, bool liveOnly)
{
    KeyedRows out;
    const auto rows = tx.query(QStringLiteral("SELECT id, patient_id FROM star_ratings WHERE UPPER(TRIM(patient_id)) IN (")
                                   + PatientRowSql::placeholders(a.aliases.size()) + QStringLiteral(")")
                                   + (liveOnly ? QStringLiteral(" AND deleted_at IS NULL") : QString())
                                   + QStringLiteral(" ORDER BY id ASC"),
                               PatientRowSql::textArgs(a.aliases));
    for (const auto& row : rows) {
        // The key is normalised again here because the query returns patient_id as stored: " p12 "
        // is grouped under "P12".
        const QString key = TextUtils::trim(row.at(1).toText()).toUpper();
        if (key.isEmpty())
            continue;
        if (key == a.canonical)
            out.canonical.append(row.at(0).toInteger());
        else
            out.legacy[key].append(row.at(0).toInteger());
    }
    return out;
}

// Joins ids for an IN list, so 4 and 9 become "4,9". Putting them straight into the SQL is
// possible because they are integers, not text. Callers check for an empty list first, except
// where the list is known to hold an id.
QString idList(const QList<qint64>& ids)
{
    QStringList parts;
    for (qint64 id : ids)
        parts.append(QString::number(id));
    return parts.join(u',');
}

// Brings a caller's time to the ISO form of its instant. A missing or unparseable time gives the
// fallback, so the result can be stored as a stamp either way.
QString stampOf(const std::optional<QString>& text, const QString& fallback)
{
    if (!text)
        return fallback;
    const auto parsed = ClinicDateUtils::parseIso8601(TextUtils::trim(*text));
    return parsed ? parsed->instant().toIsoString() : fallback;
}

}  // namespace

PatientRatingsStore::PatientRatingsStore(LocalRecordContext context) : _ctx(std::move(context)) {}

// The instant used for updated_at and deletion stamps when no commit version supplies one. The
// context's clock goes first, the system clock is the fallback.
QString PatientRatingsStore::nowUtc() const
{
    return (_ctx.clock ? _ctx.clock->now() : Clock::system().now()).toIsoString();
}

// Clinic date and time in the storage format, used for rated_at, unlike the instant from nowUtc
// that updated_at takes.
QString PatientRatingsStore::nowLocal() const
{
    return ClinicDateUtils::storageDateTime(ClinicDateTime::now(_ctx.clock ? *_ctx.clock : Clock::system()));
}

// Soft-deletes the given rows and records the key's tombstone with the same stamp. The callers
// that remove ratings in bulk or by score also move updated_at.
void PatientRatingsStore::retireKey(Database& tx, const QString& key, const QList<qint64>& ids, const QString& stamp,
                                    bool alsoUpdatedAt)
{
    if (!ids.isEmpty())
        tx.execute(QStringLiteral("UPDATE star_ratings SET deleted_at = ?")
                       + (alsoUpdatedAt ? QStringLiteral(", updated_at = ?") : QString())
                       + QStringLiteral(" WHERE id IN (") + idList(ids) + u')',
                   alsoUpdatedAt ? QList<SqlValue>{stamp, stamp} : QList<SqlValue>{stamp});
    // Stored even when ids is empty, so a key without local rows is still marked as deleted.
    PatientRowSql::putSetting(tx, kTombstone + key, stamp);
}

// Moves the surviving row to the canonical number and refreshes name and phone; rating and
// rated_at stay as stored. The survivor may be a row from an older key, since it is addressed by
// id alone.
SyncStoredRow PatientRatingsStore::writeRating(Database& tx, const QString& canonical, const QString& name,
                                               const QString& phone, qint64 survivorId,
                                               const QList<qint64>& canonicalIds, const QString& stamp)
{
    // The survivor is left out of the rows to retire, so its id may appear in canonicalIds without
    // harm.
    QList<qint64> others;
    for (qint64 id : canonicalIds)
        if (id != survivorId)
            others.append(id);
    if (!others.isEmpty())
        tx.execute(QStringLiteral("UPDATE star_ratings SET deleted_at = ? WHERE id IN (") + idList(others) + u')',
                   {stamp});
    tx.execute(QStringLiteral("UPDATE star_ratings SET patient_id = ?, patient_name = ?, patient_phone = ?, "
                              "updated_at = ?, deleted_at = NULL WHERE id = ?"),
               {canonical, name, phone, stamp, survivorId});
    // The canonical key has a live rating again, so its tombstone must go; otherwise the setting
    // would contradict the row.
    PatientRowSql::removeSetting(tx, kTombstone + canonical);
    // Read back after the update so the caller gets the full stored row, including the rating this
    // method did not touch.
    return PatientRowSql::readById(tx, QStringLiteral("star_ratings"), survivorId);
}

// Puts the rating r under the canonical key, reusing a row where one exists. Retiring the rows
// under older keys is left to the caller. The stamp marks the surplus canonical rows, while the
// written row takes its updated_at from r.
SyncStoredRow PatientRatingsStore::writeCanonical(Database& tx, PatientMutationSink*, const QString& canonical,
                                                  const QStringList& aliases, const SyncStoredRow& r,
                                                  const QString& stamp)
{
    const KeyedRows rows = rowsByKey(tx, PatientIdentityQueries::Aliases{aliases, canonical}, false);
    qint64 id = 0;
    if (!rows.canonical.isEmpty()) {
        // The lowest id is kept, even if it was soft-deleted. With canonical rows 4 and 9, row 9
        // gets deleted_at and row 4 takes the new rating with deleted_at cleared, so one live
        // canonical row remains.
        id = rows.canonical.first();
        QList<qint64> others = rows.canonical.mid(1);
        if (!others.isEmpty())
            tx.execute(QStringLiteral("UPDATE star_ratings SET deleted_at = ? WHERE id IN (") + idList(others) + u')',
                       {stamp});
        tx.execute(QStringLiteral("UPDATE star_ratings SET patient_id = ?, patient_name = ?, patient_phone = ?, "
                                  "rating = ?, rated_at = ?, updated_at = ?, deleted_at = NULL WHERE id = ?"),
                   {PatientRowSql::toSql(r.value(QStringLiteral("patient_id"))),
                    PatientRowSql::toSql(r.value(QStringLiteral("patient_name"))),
                    PatientRowSql::toSql(r.value(QStringLiteral("patient_phone"))),
                    PatientRowSql::toSql(r.value(QStringLiteral("rating"))),
                    PatientRowSql::toSql(r.value(QStringLiteral("rated_at"))),
                    PatientRowSql::toSql(r.value(QStringLiteral("updated_at"))), id});
    } else {
        tx.execute(QStringLiteral("INSERT INTO star_ratings (patient_id, patient_name, patient_phone, rating, rated_at, "
                                  "updated_at, deleted_at) VALUES (?, ?, ?, ?, ?, ?, NULL)"),
                   {PatientRowSql::toSql(r.value(QStringLiteral("patient_id"))),
                    PatientRowSql::toSql(r.value(QStringLiteral("patient_name"))),
                    PatientRowSql::toSql(r.value(QStringLiteral("patient_phone"))),
                    PatientRowSql::toSql(r.value(QStringLiteral("rating"))),
                    PatientRowSql::toSql(r.value(QStringLiteral("rated_at"))),
                    PatientRowSql::toSql(r.value(QStringLiteral("updated_at")))});
        // Must directly follow the insert on the same connection, because last_insert_rowid()
        // reports that connection's latest insert.
        id = tx.queryValue(QStringLiteral("SELECT last_insert_rowid()")).toInteger();
    }
    PatientRowSql::removeSetting(tx, kTombstone + canonical);
    return PatientRowSql::readById(tx, QStringLiteral("star_ratings"), id);
}

// Sets the patient's rating by one of three routes: directly for data from sync, through a sink on
// the caller's transaction, or through a local batch of its own. All of them retire the older keys
// before writing the canonical row.
void PatientRatingsStore::insertRating(const QString& patientId, const QString& patientName,
                                       const QString& patientPhone, int rating, const InsertOptions& options)
{
    const auto a = PatientIdentityQueries::patientIdentityAliases(patientId);
    // The rows kept under an older number of the patient are retired, each key with its delete event.
    const auto retireLegacyKeys = [](PatientMutationSink& sink, const KeyedRows& rows) {
        // One delete mutation per older key, since each key is its own sync entity. Key and ids
        // are captured by value, so the callbacks do not depend on the loop's iterator.
        for (auto it = rows.legacy.begin(); it != rows.legacy.end(); ++it)
            sink.append(SyncAction::delete_, it.key(), SyncEntityType::rating,
                        [key = it.key(), ids = it.value()](Database& tx, const SyncVersion& v) {
                            // The tombstone and the encoded delete below both take the version's
                            // physical time, so the local stamp and the one sent out agree.
                            retireKey(tx, key, ids, PatientRowSql::utcText(v.physicalMicros()));
                            return SyncStoredRow{};
                        },
                        [key = it.key()](const SyncStoredRow&, const SyncVersion& v) {
                            return SyncPayloadContracts::encodeDelete(PatientRowSql::utcText(v.physicalMicros()), key,
                                                                      SyncEntityType::rating);
                        });
    };
    const QString ratedAt = options.ratedAt.value_or(nowLocal());
    const QString updatedAt = options.updatedAt.value_or(nowUtc());
    auto db = _ctx.database ? _ctx.database() : nullptr;
    // With no open database the call ends quietly, without a write or a bus event.
    if (!db)
        return;
    // A binding to a different database means the rating does not belong in the one now open, so
    // it is dropped without an error. A binding to this database that is no longer current throws
    // instead.
    if (options.binding && options.binding->database != db)
        return;
    if (options.binding && options.binding->isCurrent && !options.binding->isCurrent())
        throw LocalWriteBindingChanged(LocalWriteBindingChanged::Reason::databaseRebound);
    SyncStoredRow r{{QStringLiteral("patient_id"), a.canonical},       {QStringLiteral("patient_name"), patientName},
                    {QStringLiteral("patient_phone"), patientPhone},   {QStringLiteral("rating"), JsonValue(qint64(rating))},
                    {QStringLiteral("rated_at"), ratedAt},             {QStringLiteral("updated_at"), updatedAt},
                    {QStringLiteral("deleted_at"), JsonValue()}};
    // Used as the deletion stamp on the direct route and as the row's updated_at, replacing the
    // raw text set just above. An updatedAt that cannot be parsed therefore becomes the current
    // time.
    const QString s = stampOf(updatedAt, nowUtc());
    r.insert(QStringLiteral("updated_at"), s);

    // The direct route for data from sync: the same row changes as the local routes, but with no
    // sink and so no mutations. The binding is checked before any row is read or written.
    auto plain = [&](Database& tx) {
        requireCurrent(options.binding, tx);
        const KeyedRows rows = rowsByKey(tx, a, false);
        for (auto it = rows.legacy.begin(); it != rows.legacy.end(); ++it)
            retireKey(tx, it.key(), it.value(), s);
        writeCanonical(tx, nullptr, a.canonical, a.aliases, r, s);
    };
    // The caller owns this transaction, so the work joins it instead of opening another.
    if (options.transaction) {
        if (options.fromSync) {
            plain(*options.transaction);
        } else {
            auto store = _ctx.localEventStore ? _ctx.localEventStore() : nullptr;
            // A local write must leave a sync event, so without an event store it is refused
            // before any row changes.
            if (!store)
                throw StateError(QStringLiteral("A bound local tenant identity is required before clinical writes."));
            auto sink = PatientMutationSink::forTransaction(*store, *options.transaction);
            requireCurrent(options.binding, *options.transaction);
            const KeyedRows rows = rowsByKey(*options.transaction, a, false);
            retireLegacyKeys(sink, rows);
            // The payload is encoded from the row that writeCanonical read back, so it matches
            // what is stored.
            sink.append(SyncAction::upsert, a.canonical, SyncEntityType::rating,
                        [&](Database& tx, const SyncVersion&) { return writeCanonical(tx, &sink, a.canonical, a.aliases, r, s); },
                        [](const SyncStoredRow& row, const SyncVersion&) {
                            return SyncPayloadContracts::encodeUpsert(SyncEntityType::rating, row);
                        });
        }
    } else if (options.fromSync) {
        db->transaction(plain);
    } else {
        // The batch supplies the transaction and the commit version. The rows are read inside it,
        // so the ids handed to the callbacks belong to the same transaction that changes them.
        _ctx.runLocalBatch([&](SyncMutationBatch& batch) {
            requireCurrent(options.binding, batch.transaction());
            auto sink = PatientMutationSink::forBatch(batch);
            const KeyedRows rows = rowsByKey(batch.transaction(), a, false);
            retireLegacyKeys(sink, rows);
            sink.append(SyncAction::upsert, a.canonical, SyncEntityType::rating,
                        [&](Database& tx, const SyncVersion& v) {
                            // The row carries the time the caller gave; without one, the commit's own.
                            SyncStoredRow stamped = r;
                            if (!options.updatedAt)
                                stamped.insert(QStringLiteral("updated_at"), PatientRowSql::utcText(v.physicalMicros()));
                            // Surplus canonical rows are stamped with the commit's time even when
                            // the caller gave an updatedAt for the rating itself.
                            return writeCanonical(tx, &sink, a.canonical, a.aliases, stamped,
                                                  PatientRowSql::utcText(v.physicalMicros()));
                        },
                        [](const SyncStoredRow& row, const SyncVersion&) {
                            return SyncPayloadContracts::encodeUpsert(SyncEntityType::rating, row);
                        });
        });
    }
    // Checked once more for sync data after the write; if the binding has lapsed, the throw comes
    // before the bus event and listeners are not told of a rating.
    if (options.binding && options.fromSync && options.binding->isCurrent && !options.binding->isCurrent())
        throw LocalWriteBindingChanged(LocalWriteBindingChanged::Reason::databaseRebound);
    if (_ctx.bus)
        _ctx.bus->emit(QStringLiteral("rating_added"), JsonObject{{QStringLiteral("patient_id"), a.canonical}});
}

// Deletes the patient's rating under all of its identifiers. A given deletedAt is used for changes
// from sync; a local delete takes the commit's time.
void PatientRatingsStore::deleteRating(const QString& patientId, const std::optional<QString>& deletedAt, bool fromSync)
{
    const auto a = PatientIdentityQueries::patientIdentityAliases(patientId);
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db)
        return;
    // Lists each key to retire with its row ids, the canonical key last. Aliases without rows are
    // added with an empty list so they get a tombstone too: for aliases A and B with B canonical
    // and one row 7 under B, the result is (A, none), (B, 7).
    auto keysOf = [&](Database& tx) {
        const KeyedRows rows = rowsByKey(tx, a, false);
        QMap<QString, QList<qint64>> byKey = rows.legacy;
        for (const auto& alias : a.aliases)
            if (alias != a.canonical && !byKey.contains(alias))
                byKey.insert(alias, {});
        QList<QPair<QString, QList<qint64>>> out;
        for (auto it = byKey.begin(); it != byKey.end(); ++it)
            out.append({it.key(), it.value()});
        out.append({a.canonical, rows.canonical});
        return out;
    };
    if (fromSync) {
        // One stamp for all keys, worked out before the transaction; a missing or unreadable
        // deletedAt becomes the current time.
        const QString s = stampOf(deletedAt, nowUtc());
        db->transaction([&](Database& tx) {
            for (const auto& [key, ids] : keysOf(tx))
                retireKey(tx, key, ids, s);
        });
    } else {
        _ctx.runLocalBatch([&](SyncMutationBatch& batch) {
            auto sink = PatientMutationSink::forBatch(batch);
            for (const auto& [key, ids] : keysOf(batch.transaction()))
                sink.append(SyncAction::delete_, key, SyncEntityType::rating,
                            [key = key, ids = ids](Database& tx, const SyncVersion& v) {
                                retireKey(tx, key, ids, PatientRowSql::utcText(v.physicalMicros()));
                                return SyncStoredRow{};
                            },
                            [key = key](const SyncStoredRow&, const SyncVersion& v) {
                                return SyncPayloadContracts::encodeDelete(PatientRowSql::utcText(v.physicalMicros()),
                                                                          key, SyncEntityType::rating);
                            });
        });
    }
    // Sent for local and synced deletes alike, and also when the patient had no rating rows.
    if (_ctx.bus)
        _ctx.bus->emit(QStringLiteral("rating_deleted"), JsonObject{{QStringLiteral("patient_id"), a.canonical}});
}

// Clears the ratings of every patient and stores the time of the clearing. It sends no bus event.
void PatientRatingsStore::deleteAllRatings(const std::optional<QString>& clearedAt, bool fromSync)
{
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db)
        return;
    if (fromSync) {
        const QString t = clearedAt.value_or(nowUtc());
        db->transaction([&](Database& tx) {
            // Rows that were already soft-deleted keep their earlier stamps.
            tx.execute(QStringLiteral("UPDATE star_ratings SET deleted_at = ?, updated_at = ? WHERE deleted_at IS NULL"),
                       {t, t});
            // From sync, this single setting records the clearing; no tombstones per key are
            // written here.
            PatientRowSql::putSetting(tx, kClearedAt, t);
        });
        return;
    }
    _ctx.runLocalBatch([&](SyncMutationBatch& batch) {
        Database& tx = batch.transaction();
        auto sink = PatientMutationSink::forBatch(batch);
        QMap<QString, QList<qint64>> byAlias;
        // Live rows with a blank patient_id. They have no key to name in a rating delete, so they
        // are retired together with the cleared-at setting below.
        QList<qint64> orphans;
        for (const auto& row : tx.query(QStringLiteral("SELECT id, patient_id FROM star_ratings WHERE deleted_at IS NULL "
                                                       "ORDER BY id ASC"))) {
            if (row.at(0).type() != SqlValue::Type::Integer)
                continue;
            const QString key = TextUtils::trim(row.at(1).toText());
            if (key.isEmpty()) {
                orphans.append(row.at(0).integer());
                continue;
            }
            // A row is listed under each alias of its patient, so every identifier gets a
            // tombstone and a delete mutation. Row 7 with aliases A and B gives A: 7 and B: 7, and
            // the row is stamped once for each.
            for (const auto& alias : PatientIdentityQueries::patientIdentityAliases(key).aliases)
                byAlias[alias].append(row.at(0).integer());
        }
        for (auto it = byAlias.begin(); it != byAlias.end(); ++it)
            sink.append(SyncAction::delete_, it.key(), SyncEntityType::rating,
                        [key = it.key(), ids = it.value()](Database& t, const SyncVersion& v) {
                            retireKey(t, key, ids, PatientRowSql::utcText(v.physicalMicros()), true);
                            return SyncStoredRow{};
                        },
                        [key = it.key()](const SyncStoredRow&, const SyncVersion& v) {
                            return SyncPayloadContracts::encodeDelete(PatientRowSql::utcText(v.physicalMicros()), key,
                                                                      SyncEntityType::rating);
                        });
        // Appended after the per-key deletes, this carries the clearing itself as a shared
        // setting. It is appended even when no live rating was found.
        sink.append(SyncAction::upsert, kClearedAt, SyncEntityType::sharedSetting,
                    [&](Database& t, const SyncVersion& v) {
                        // A time given by the caller goes into the setting and the orphan rows,
                        // while the per-key deletes above use their own version's time.
                        const QString stamp = clearedAt.value_or(PatientRowSql::utcText(v.physicalMicros()));
                        if (!orphans.isEmpty())
                            t.execute(QStringLiteral("UPDATE star_ratings SET deleted_at = ?, updated_at = ? WHERE id IN (")
                                          + idList(orphans) + u')',
                                      {stamp, stamp});
                        PatientRowSql::putSetting(t, kClearedAt, stamp);
                        // Built by hand in the key and value form of a setting, since the encoder
                        // takes the returned row.
                        return SyncStoredRow{{QStringLiteral("key"), kClearedAt}, {QStringLiteral("value"), stamp}};
                    },
                    [](const SyncStoredRow& row, const SyncVersion&) {
                        return SyncPayloadContracts::encodeUpsert(SyncEntityType::sharedSetting, row);
                    });
    });
}

// Groups live rows by stored key, splits each group into fives and the rest, and then chooses a
// delete or an upsert for each key that had a five.
int PatientRatingsStore::deleteFiveStarRatings(const std::optional<QString>& patientId)
{
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db)
        return 0;
    // Left empty when no patient is given, which drops the alias filter from the query and covers
    // everyone.
    std::optional<PatientIdentityQueries::Aliases> aliases;
    if (patientId)
        aliases = PatientIdentityQueries::patientIdentityAliases(*patientId);
    int removed = 0;
    QSet<QString> patients;
    _ctx.runLocalBatch([&](SyncMutationBatch& batch) {
        Database& tx = batch.transaction();
        auto sink = PatientMutationSink::forBatch(batch);
        QString sql = QStringLiteral("SELECT id, patient_id, rating FROM star_ratings WHERE deleted_at IS NULL");
        QList<SqlValue> args;
        if (aliases) {
            sql += QStringLiteral(" AND UPPER(TRIM(patient_id)) IN (") + PatientRowSql::placeholders(aliases->aliases.size())
                   + u')';
            args = PatientRowSql::textArgs(aliases->aliases);
        }
        // The live rows of one key; both lists keep ascending id order.
        struct Rows {
            QList<qint64> fives;
            QList<qint64> kept;
        };
        // Grouped by the stored key, not by the canonical number, so an older key is synced as the
        // entity it was stored under.
        QMap<QString, Rows> byKey;
        QList<qint64> orphans;
        for (const auto& row : tx.query(sql + QStringLiteral(" ORDER BY id ASC"), args)) {
            if (row.at(0).type() != SqlValue::Type::Integer)
                continue;
            // Only an integer 5 counts. A null, or a value read as text or real, puts the row
            // among those kept.
            const bool five = row.at(2).type() == SqlValue::Type::Integer && row.at(2).integer() == 5;
            const QString key = TextUtils::trim(row.at(1).toText()).toUpper();
            if (key.isEmpty()) {
                if (five)
                    orphans.append(row.at(0).integer());
                continue;
            }
            (five ? byKey[key].fives : byKey[key].kept).append(row.at(0).integer());
        }
        // Rows without a patient key cannot be named in a mutation, so they are updated directly,
        // stamped from the clock rather than a version. They add to the returned count but bring
        // no bus event.
        if (!orphans.isEmpty()) {
            const QString stamp = nowUtc();
            tx.execute(QStringLiteral("UPDATE star_ratings SET deleted_at = ?, updated_at = ? WHERE id IN (") + idList(orphans)
                           + u')',
                       {stamp, stamp});
            removed += int(orphans.size());
        }
        for (auto it = byKey.begin(); it != byKey.end(); ++it) {
            const Rows& rows = it.value();
            // A key without a five is left untouched and produces no mutation.
            if (rows.fives.isEmpty())
                continue;
            // For a key with rows 3 (rated 5), 5 (rated 2), 8 (rated 5) and 9 (rated 3), this adds
            // 2. Rows 3 and 8 are retired, and row 9, the highest id kept, is the one sent as the
            // upsert; row 5 stays live.
            removed += int(rows.fives.size());
            patients.insert(it.key());
            // Nothing lower remains under the key, so it is retired whole with a tombstone. The
            // other branch stores none, because the key still has a rating.
            if (rows.kept.isEmpty()) {
                sink.append(SyncAction::delete_, it.key(), SyncEntityType::rating,
                            [key = it.key(), ids = rows.fives](Database& t, const SyncVersion& v) {
                                retireKey(t, key, ids, PatientRowSql::utcText(v.physicalMicros()), true);
                                return SyncStoredRow{};
                            },
                            [key = it.key()](const SyncStoredRow&, const SyncVersion& v) {
                                return SyncPayloadContracts::encodeDelete(PatientRowSql::utcText(v.physicalMicros()), key,
                                                                          SyncEntityType::rating);
                            });
            } else {
                // The newest lower rating is what this key's rating is now.
                sink.append(SyncAction::upsert, it.key(), SyncEntityType::rating,
                            [fives = rows.fives, survivor = rows.kept.last()](Database& t, const SyncVersion& v) {
                                const QString stamp = PatientRowSql::utcText(v.physicalMicros());
                                t.execute(QStringLiteral("UPDATE star_ratings SET deleted_at = ?, updated_at = ? WHERE id IN (")
                                              + idList(fives) + u')',
                                          {stamp, stamp});
                                // The survivor's updated_at moves to the commit's time though its
                                // rating is unchanged, so the row sent out carries the time of
                                // this change.
                                t.execute(QStringLiteral("UPDATE star_ratings SET updated_at = ? WHERE id = ?"), {stamp, survivor});
                                return PatientRowSql::readById(t, QStringLiteral("star_ratings"), survivor);
                            },
                            [](const SyncStoredRow& row, const SyncVersion&) {
                                return SyncPayloadContracts::encodeUpsert(SyncEntityType::rating, row);
                            });
            }
        }
    });
    // Sent after the batch has returned, once per key that lost a five. The key is the stored one,
    // so a patient with fives under two keys causes two events, and a patient who keeps a lower
    // rating is reported too.
    if (_ctx.bus)
        for (const QString& key : patients)
            _ctx.bus->emit(QStringLiteral("rating_deleted"), JsonObject{{QStringLiteral("patient_id"), key}});
    return removed;
}

// Gives the stored text unchanged. With the database closed the answer is empty.
std::optional<QString> PatientRatingsStore::getRatingsClearedAt()
{
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db)
        return std::nullopt;
    return PatientRowSql::setting(*db, kClearedAt);
}

// True when a live row exists under any of the patient's identifiers; soft-deleted rows do not
// count, and a closed database answers false.
bool PatientRatingsStore::hasRating(const QString& patientId)
{
    const auto a = PatientIdentityQueries::patientIdentityAliases(patientId);
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db)
        return false;
    // The older keys are queried only if no live row is found under the canonical one.
    return !rowsByKey(*db, a, true).canonical.isEmpty() || !rowsByKey(*db, a, true).legacy.isEmpty();
}
