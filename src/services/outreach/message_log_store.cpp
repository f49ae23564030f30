/*
 * Stores message rows and answers how many went to a target today and when the last one went.
 * Local writes, from logMessageSent or upsertMessageLog, run in a sync batch that gets the stored
 * row back as its mutation; inbound ones run in the caller's transaction and give way to a
 * tombstone. Both paths share writeRow and then announce message_log_updated on the bus. Upserts
 * check the write binding before, during and after the write, so a database switched in between
 * raises an error instead of passing unnoticed.
 */
#include "services/outreach/message_log_store.h"
#include "services/local_write_binding_changed.h"

#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/app_event_bus.h"
#include "services/media/local_document_store.h"
#include "services/patients/patient_row_sql.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_version.h"
#include "storage/database.h"
#include "utils/clinic_date_time.h"
#include "utils/clinic_date_utils.h"

#include <QUuid>

const QString MessageLogStore::kTombstonePrefix = QStringLiteral("tombstone_message_log_");

namespace {

// Target ids per query in getMessageSentCounts. The type and the two window bounds are bound
// beside them, so a full chunk carries 903 values; SQLite limits how many one statement may bind.
constexpr qsizetype kChunk = 900;

// The columns a message log row carries; nothing else of a received map reaches SQL.
const QStringList& columns()
{
    // These names are joined into SQL text as they are, so they must stay fixed identifiers and
    // never come from input.
    static const QStringList names = {QStringLiteral("sync_id"),      QStringLiteral("target_id"),
                                      QStringLiteral("message_type"), QStringLiteral("message_text"),
                                      QStringLiteral("status"),       QStringLiteral("sent_at"),
                                      QStringLiteral("updated_at"),   QStringLiteral("deleted_at")};
    return names;
}

// An absent key and a stored null count alike, so the defaults in upsertMessageLog fill both.
bool missing(const SyncStoredRow& row, const QString& key)
{
    const SyncStoredValue* v = row.find(key);
    return !v || v->isNull();
}

// Anything but a JSON string reads as empty text. A sync_id that arrives as the number 5 is
// therefore not missing, yet canonicalId rejects it as empty.
QString textOf(const SyncStoredRow& row, const QString& key)
{
    const SyncStoredValue* v = row.find(key);
    if (!v || v->isNull() || v->isBlob())
        return QString();
    const JsonValue& j = v->json();
    return j.isString() ? j.toString() : QString();
}

// The error carries the caller's field name and the untrimmed value; " abc " passes and becomes
// "abc".
QString canonicalId(const QString& value, const QString& name)
{
    const QString trimmed = TextUtils::trim(value);
    if (trimmed.isEmpty())
        throw ArgumentError(name, QStringLiteral("A nonempty canonical ID is required."), value);
    return trimmed;
}

void requireCurrent(const std::optional<LocalWriteBinding>& binding, Database* tx)
{
    if (!binding)
        return;
    // With a transaction at hand the binding's transactional check wins, since it can look through
    // that same transaction; otherwise the plain check runs. A binding that offers no check usable
    // here counts as current.
    const bool current = tx && binding->isCurrentInTransaction ? binding->isCurrentInTransaction(*tx)
                                                               : (!binding->isCurrent || binding->isCurrent());
    if (!current)
        throw LocalWriteBindingChanged(LocalWriteBindingChanged::Reason::databaseRebound);
}

// Inserts or updates by sync id. An update sets just the columns the row contains: an absent
// column keeps its stored value, while one present as null overwrites it.
void writeRow(Database& tx, const SyncStoredRow& row, const QString& syncId)
{
    const bool exists =
        !tx.queryValue(QStringLiteral("SELECT id FROM message_logs WHERE sync_id = ? ORDER BY id ASC LIMIT 1"), {syncId})
             .isNull();
    QStringList present;
    QList<SqlValue> values;
    for (const QString& column : columns()) {
        if (!row.contains(column))
            continue;
        // Name and value are appended together, so the placeholders built from the one list line
        // up with the arguments in the other.
        present.append(column);
        values.append(PatientRowSql::toSql(row.value(column)));
    }
    if (!exists) {
        tx.execute(QStringLiteral("INSERT INTO message_logs (") + present.join(u',') + QStringLiteral(") VALUES (")
                       + PatientRowSql::placeholders(present.size()) + u')',
                   values);
        return;
    }
    QStringList sets;
    for (const QString& column : present)
        sets.append(column + QStringLiteral(" = ?"));
    // The WHERE placeholder comes last in the statement, so its value must follow all the column
    // values.
    values.append(syncId);
    tx.execute(QStringLiteral("UPDATE message_logs SET ") + sets.join(QStringLiteral(", ")) + QStringLiteral(" WHERE sync_id = ?"),
               values);
}

// Reads the row as the table now holds it, so the result also has the columns that an update did
// not mention.
SyncStoredRow readBack(Database& tx, const QString& syncId)
{
    const auto rows = tx.query(QStringLiteral("SELECT ") + columns().join(u',')
                                   + QStringLiteral(" FROM message_logs WHERE sync_id = ? ORDER BY id ASC LIMIT 1"),
                               {syncId});
    return rows.isEmpty() ? SyncStoredRow{} : SyncStoredRow::fromSql(rows.first());
}

}  // namespace

MessageLogStore::MessageLogStore(LocalRecordContext context) : _ctx(std::move(context)) {}

// A context without a clock falls back to the system clock, as the counting methods do.
QString MessageLogStore::nowUtc() const { return (_ctx.clock ? _ctx.clock->now() : Clock::system().now()).toIsoString(); }

void MessageLogStore::logMessageSent(const QString& targetId, const QString& messageType,
                                     const std::optional<LocalWriteBinding>& binding,
                                     const std::optional<QString>& messageText)
{
    const QString target = canonicalId(targetId, QStringLiteral("targetId"));
    // Taken once, so sent_at and updated_at of the new row are equal.
    const QString now = nowUtc();
    // The id is random, so each call adds a row of its own: logging the same message twice counts
    // twice. An absent text is stored as null, not as empty text.
    SyncStoredRow row{{QStringLiteral("sync_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                      {QStringLiteral("target_id"), target},
                      {QStringLiteral("message_type"), messageType},
                      {QStringLiteral("message_text"), messageText ? JsonValue(*messageText) : JsonValue()},
                      {QStringLiteral("status"), QStringLiteral("opened")},
                      {QStringLiteral("sent_at"), now},
                      {QStringLiteral("updated_at"), now},
                      {QStringLiteral("deleted_at"), JsonValue()}};
    upsertMessageLog(row, binding);
}

void MessageLogStore::upsertMessageLog(const SyncStoredRow& input, const std::optional<LocalWriteBinding>& binding,
                                       const UpsertOptions& options)
{
    SyncStoredRow row;
    for (const QString& column : columns())
        if (input.contains(column))
            row.insert(column, input.value(column));
    if (missing(row, QStringLiteral("sync_id")))
        row.insert(QStringLiteral("sync_id"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    if (missing(row, QStringLiteral("status")))
        row.insert(QStringLiteral("status"), QStringLiteral("sent"));
    if (missing(row, QStringLiteral("sent_at")))
        row.insert(QStringLiteral("sent_at"), nowUtc());
    // Must follow the sent_at default, because it copies that value. A row with a sent_at but no
    // updated_at takes the sending time for both; a row with neither gets one and the same current
    // time.
    if (missing(row, QStringLiteral("updated_at")))
        row.insert(QStringLiteral("updated_at"), row.value(QStringLiteral("sent_at")));
    // On an update this null also clears an earlier soft deletion, so upserting a row without
    // deleted_at makes it live again.
    if (!row.contains(QStringLiteral("deleted_at")))
        row.insert(QStringLiteral("deleted_at"), JsonValue());
    const QString syncId = canonicalId(textOf(row, QStringLiteral("sync_id")), QStringLiteral("messageLog.syncId"));
    // The trimmed id goes back into the row so that the stored column, the WHERE value and the
    // tombstone key agree.
    row.insert(QStringLiteral("sync_id"), syncId);
    // A null or absent target is accepted, but one that is present and blank is an error.
    if (!missing(row, QStringLiteral("target_id")))
        row.insert(QStringLiteral("target_id"),
                   canonicalId(textOf(row, QStringLiteral("target_id")), QStringLiteral("messageLog.targetId")));

    auto db = database();
    if (!db)
        throw StateError(QStringLiteral("Local database is unavailable."));
    // Comes before any write: a binding taken on another database object must not lead to a row in
    // this one.
    if (binding && binding->database != db)
        throw LocalWriteBindingChanged(LocalWriteBindingChanged::Reason::databaseRebound);
    requireCurrent(binding, options.transaction);
    const QString tombstone = kTombstonePrefix + syncId;

    if (!options.fromSync) {
        _ctx.runLocalBatch([&](SyncMutationBatch& batch) {
            batch.appendMutation<SyncStoredRow>(
                SyncAction::upsert, syncId, SyncEntityType::messageLog,
                [](const SyncStoredRow& written, const SyncVersion&) {
                    return SyncPayloadContracts::encodeUpsert(SyncEntityType::messageLog, written);
                },
                [&](Database& tx, const SyncVersion&) {
                    // Checked again inside the batch's own transaction, because the binding may
                    // have gone stale since the check above. The second check, after the write,
                    // throws before the row is handed back to the batch.
                    requireCurrent(binding, &tx);
                    writeRow(tx, row, syncId);
                    // A local write overrides an earlier inbound deletion; with the tombstone
                    // gone, later inbound upserts of this id are applied again.
                    PatientRowSql::removeSetting(tx, tombstone);
                    SyncStoredRow stored = readBack(tx, syncId);
                    requireCurrent(binding, &tx);
                    return stored;
                });
        });
    } else {
        if (!options.transaction)
            throw ArgumentError(QStringLiteral("transaction"), QStringLiteral("An inbound message log needs its transaction."));
        Database& tx = *options.transaction;
        requireCurrent(binding, &tx);
        // The tombstone's presence decides, whatever the times of the deletion and the row.
        // Returning here also skips the event, as nothing has changed.
        if (PatientRowSql::setting(tx, tombstone))
            return;
        writeRow(tx, row, syncId);
        requireCurrent(binding, &tx);
    }
    // Last check before listeners hear of the change, so none is told about a write whose binding
    // has lapsed.
    requireCurrent(binding, options.transaction);
    if (_ctx.bus)
        _ctx.bus->emit(QStringLiteral("message_log_updated"),
                       JsonObject{{QStringLiteral("sync_id"), syncId},
                                  {QStringLiteral("target_id"), textOf(row, QStringLiteral("target_id"))},
                                  {QStringLiteral("message_type"), textOf(row, QStringLiteral("message_type"))}});
}

void MessageLogStore::deleteMessageLog(const QString& syncId, const std::optional<LocalWriteBinding>& binding,
                                       const std::optional<QString>& deletedAt, Database* transaction)
{
    const QString id = canonicalId(syncId, QStringLiteral("syncId"));
    // The current time stands unless deletedAt parses; a readable one is rendered anew, which
    // gives all deletion stamps one form.
    QString at = nowUtc();
    if (deletedAt)
        if (const auto parsed = ClinicDateUtils::parseIso8601(TextUtils::trim(*deletedAt)))
            at = parsed->instant().toIsoString();
    auto db = database();
    // Unlike an upsert, which throws in both cases, a deletion ends quietly here, without an
    // event.
    if (!db || (binding && binding->database != db))
        return;
    auto apply = [&](Database& tx) {
        requireCurrent(binding, &tx);
        // ?1 is used twice, so one bound time fills both columns. If no row has this id the update
        // touches nothing, but the tombstone is still written and holds off an upsert that arrives
        // later.
        tx.execute(QStringLiteral("UPDATE message_logs SET deleted_at = ?1, updated_at = ?1 WHERE sync_id = ?2"), {at, id});
        LocalDocumentStore::writeNewestInboundTombstone(tx, at, kTombstonePrefix + id);
        requireCurrent(binding, &tx);
    };
    // The soft deletion and its tombstone belong in one transaction: the caller's if given,
    // otherwise one opened here.
    if (transaction)
        apply(*transaction);
    else
        db->transaction(apply);
    if (_ctx.bus)
        _ctx.bus->emit(QStringLiteral("message_log_updated"),
                       JsonObject{{QStringLiteral("sync_id"), id}, {QStringLiteral("deleted"), true}});
}

qint64 MessageLogStore::getMessageSentCount(const QString& targetId, const QString& messageType)
{
    auto db = database();
    if (!db)
        return 0;
    // The window is half-open: a message sent exactly at local midnight belongs to the day that
    // starts then and is not counted twice. The target id is compared as given, without the
    // trimming getMessageSentCounts does.
    const QStringList window = ClinicDateUtils::localDayWindowUtc(_ctx.clock ? *_ctx.clock : Clock::system());
    return db
        ->queryValue(QStringLiteral("SELECT COUNT(*) FROM message_logs WHERE target_id = ? AND message_type = ? "
                                    "AND deleted_at IS NULL AND sent_at >= ? AND sent_at < ?"),
                     {targetId, messageType, window.at(0), window.at(1)})
        .toInteger();
}

QHash<QString, qint64> MessageLogStore::getMessageSentCounts(const QStringList& targetIds, const QString& messageType)
{
    const QStringList ids = PatientRowSql::distinctTrimmed(targetIds);
    QHash<QString, qint64> out;
    if (ids.isEmpty())
        return out;
    auto db = database();
    // While closed, each id maps to 0, whereas an open database leaves out ids without messages.
    // Reading the result with value(id) gives 0 in both cases.
    if (!db) {
        for (const QString& id : ids)
            out.insert(id, 0);
        return out;
    }
    const QStringList window = ClinicDateUtils::localDayWindowUtc(_ctx.clock ? *_ctx.clock : Clock::system());
    // With 2000 ids the queries take 900, 900 and 200. The ids are distinct, so a target falls
    // into one chunk and no count overwrites another.
    for (qsizetype start = 0; start < ids.size(); start += kChunk) {
        const QStringList chunk = ids.mid(start, kChunk);
        QList<SqlValue> args = PatientRowSql::textArgs(chunk);
        // Must follow the ids, in the order of the placeholders after the IN list.
        args << messageType << window.at(0) << window.at(1);
        const auto rows = db->query(QStringLiteral("SELECT target_id, COUNT(*) AS sent FROM message_logs WHERE target_id IN (")
                                        + PatientRowSql::placeholders(chunk.size())
                                        + QStringLiteral(") AND message_type = ? AND deleted_at IS NULL AND sent_at >= ? "
                                                         "AND sent_at < ? GROUP BY target_id"),
                                    args);
        for (const auto& r : rows)
            out.insert(r.at(0).toText(), r.at(1).toInteger());
    }
    return out;
}

// Looks over all days, not just today. If the newest stamp cannot be parsed the answer is none;
// the search does not go on to an older row.
std::optional<Instant> MessageLogStore::lastSentAt(const QString& targetId, const QString& messageType)
{
    auto db = database();
    if (!db)
        return std::nullopt;
    const SqlValue v = db->queryValue(QStringLiteral("SELECT sent_at FROM message_logs WHERE target_id = ? AND "
                                                     "message_type = ? AND deleted_at IS NULL ORDER BY sent_at DESC LIMIT 1"),
                                      {targetId, messageType});
    if (v.isNull())
        return std::nullopt;
    const auto parsed = ClinicDateUtils::parseIso8601(TextUtils::trim(v.toText()));
    if (!parsed)
        return std::nullopt;
    return parsed->instant();
}
