/*
 * Moves drive_outbox rows through their statuses. enqueue inserts a pending row, pending hands out
 * the oldest ones, and the caller reports each outcome through markUploaded or markFailed.
 * requeueFailed puts failed rows back in line, and cleanUploaded removes uploaded ones that
 * nothing refers to any more. The class keeps no state beyond its status constants; everything
 * else lives in the database, where markUploaded also updates the watermark and the quarantine
 * table.
 */
#include "services/sync/sync_drive_outbox.h"

#include "runtime/byte_codecs.h"
#include "runtime/json_writer.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/patient_number.h"
#include "services/security/crypto_primitives.h"
#include "services/sync/sync_drive_watermark.h"
#include "services/sync/sync_entity_type.h"
#include "services/sync/sync_field_merge.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_stored_row.h"
#include "storage/database.h"
#include "utils/identifier_validators.h"

// These texts are stored in the status column, and requeueFailed spells two of them out in its
// SQL, so a changed value must be changed there and in existing rows too.
const QString SyncDriveOutbox::kPending = QStringLiteral("pending");
const QString SyncDriveOutbox::kUploaded = QStringLiteral("uploaded");
const QString SyncDriveOutbox::kFailed = QStringLiteral("failed");
const QString SyncDriveOutbox::kBootstrapPending = QStringLiteral("bootstrap_pending");

namespace {

const QString kResolved = QStringLiteral("resolved");
const QString kSuperseded = QStringLiteral("superseded");
const QString kDriveOutboxTransport = QStringLiteral("drive_outbox");

// For n = 3 this gives "?,?,?". For 0 it gives an empty text, which markUploaded avoids by
// returning early on an empty list.
QString placeholders(qsizetype n)
{
    QString out;
    out.reserve(n * 2);
    for (qsizetype i = 0; i < n; ++i)
        out.append(i == 0 ? QStringLiteral("?") : QStringLiteral(",?"));
    return out;
}

}  // namespace

QList<SqlRow> SyncDriveOutbox::pending(Database& db, int limit)
{
    // SQLite reads a negative LIMIT as no limit, so -1 would return the whole backlog; clamped to
    // 0 it returns nothing. The row id settles ties between equal creation times.
    return db.query(QStringLiteral("SELECT *, rowid AS _drive_outbox_rowid FROM drive_outbox WHERE status = ? ORDER BY "
                                   "created_at ASC, rowid ASC LIMIT ?"),
                    {kPending, qint64(std::max(limit, 0))});
}

std::int64_t SyncDriveOutbox::countWithStatus(Database& db, const QString& status)
{
    return db.queryValue(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE status = ?"), {status}).toInteger(0);
}

std::int64_t SyncDriveOutbox::countNotUploaded(Database& db)
{
    return db.queryValue(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE status <> ?"), {kUploaded}).toInteger(0);
}

void SyncDriveOutbox::markUploaded(Database& db, const QStringList& ids, Instant now,
                                   const std::optional<QString>& tenantNamespace)
{
    if (ids.isEmpty())
        return;
    const QString uploadedAt = now.toIsoString();
    db.transaction([&](Database& tx) {
        // 1,200 ids are handled as 500, 500 and 200, all inside the one transaction, so a failure
        // in the last part also undoes the first two. The update binds one value more than the
        // ids, 501 at most.
        constexpr qsizetype chunk = 500;
        for (qsizetype start = 0; start < ids.size(); start += chunk) {
            const QStringList part = ids.mid(start, chunk);
            QList<SqlValue> args;
            for (const QString& id : part)
                args.append(id);
            const QString marks = placeholders(part.size());
            const auto rows = tx.query(
                QStringLiteral("SELECT id, action, entity_type, entity_id FROM drive_outbox WHERE id IN (") + marks + u')',
                args);
            // Shares this transaction so that a row cannot be marked uploaded without its
            // watermark, or the reverse.
            SyncDriveWatermark::recordUploaded(tx, part, uploadedAt);
            // The status goes first because its placeholder in SET comes before those of the IN
            // list.
            QList<SqlValue> update{kUploaded};
            update.append(args);
            tx.execute(QStringLiteral("UPDATE drive_outbox SET status = ? WHERE id IN (") + marks + u')', update);
            for (const SqlRow& row : rows) {
                const QString action = row.at(1).toText();
                // Only a patient upsert, under either action name, resolves quarantine entries; a
                // patient delete or another entity type leaves them open.
                if (row.at(2).toText() != QLatin1String("patient")
                    || (action != QLatin1String("upsert") && action != QLatin1String("upsert_patient")))
                    continue;
                const auto ref =
                    patientSubjectReference(row.at(3).toText(), tenantNamespace);
                if (!ref)
                    continue;
                // The IS NULL test is needed because NULL NOT IN (...) is not true in SQL, so
                // entries without a status would be passed over. Entries already resolved or
                // superseded are not touched.
                tx.execute(QStringLiteral("UPDATE sync_quarantine SET status = ? WHERE transport = ? AND source_ref = ? "
                                          "AND (status IS NULL OR status NOT IN (?, ?))"),
                           {kResolved, kDriveOutboxTransport, *ref, kResolved, kSuperseded});
            }
        }
    });
}

void SyncDriveOutbox::markFailed(Database& db, const std::optional<QString>& outboxId,
                                 std::optional<std::int64_t> rowId, Instant now)
{
    // NULL + 1 is NULL in SQL, so COALESCE lets a row never tried before count its first failure
    // as 1.
    const QString set = QStringLiteral("UPDATE drive_outbox SET status = ?, attempt_count = COALESCE(attempt_count, 0) + "
                                       "1, last_attempt_at = ?, last_error_code = ? WHERE ");
    const QList<SqlValue> values{kFailed, now.toIsoString(), QStringLiteral("invalid_event_format")};
    SqlResult result;
    // The id wins when both keys are given. The row id is the one pending() returns as
    // "_drive_outbox_rowid".
    if (outboxId) {
        QList<SqlValue> args = values;
        args.append(*outboxId);
        result = db.execute(set + QStringLiteral("id = ?"), args);
    } else if (rowId) {
        QList<SqlValue> args = values;
        args.append(qint64(*rowId));
        result = db.execute(set + QStringLiteral("rowid = ?"), args);
    } else {
        throw StateError(QStringLiteral("Drive outbox quarantine has no stable row key."));
    }
    // A key that matches no row changes nothing and ends here, so the caller cannot take the row
    // for set aside while pending() might still return it.
    if (result.changes != 1)
        throw StateError(QStringLiteral("Drive outbox quarantine made no safe progress."));
}

int SyncDriveOutbox::cleanUploaded(Database& db, Instant now)
{
    // The window is 24 hours counted from creation, not upload: a row created 30 hours ago and
    // uploaded a minute ago is already past it. created_at is compared as text, so it must be
    // written in the form toIsoString gives, as enqueue does.
    const QString cutoff = Instant::fromMicros(now.micros() - kRetentionMicros).toIsoString();
    // An uploaded row that is still some entity's last event is that entity's exact history:
    // it stays until a newer event of the entity replaces it in the entity's state. So does the
    // edit that a merged record's field is still at.
    const QString fieldSource = db.tableExists(SyncFieldMerge::versionsTable())
                                    ? QStringLiteral(" AND ") + SyncFieldMerge::notFieldSourceSql()
                                    : QString();
    // NOT EXISTS also copes with states whose last_event_id is NULL; a NOT IN over such a list
    // would never be true and nothing would be deleted. The field source condition is added only
    // when its table exists.
    return db
        .execute(QStringLiteral("DELETE FROM drive_outbox WHERE status = ? AND created_at < ? AND NOT EXISTS (SELECT 1 "
                                "FROM sync_entity_state s WHERE s.last_event_id = drive_outbox.id)")
                     + fieldSource,
                 {kUploaded, cutoff})
        .changes;
}

int SyncDriveOutbox::requeueFailed(Database& db)
{
    // created_at is untouched, so a requeued row regains its old place in pending(), ahead of
    // newer rows. Its attempt count and last error stay as well.
    return db.execute(QStringLiteral("UPDATE drive_outbox SET status = 'pending' WHERE status = 'failed'")).changes;
}

void SyncDriveOutbox::enqueue(Database& db, const QString& action, const QString& entityId, const QString& entityType,
                              const JsonObject& payload, Instant now)
{
    // The project's JSON type holds no byte arrays, so the copy has none to leave out.
    JsonObject copy;
    for (const auto& [key, value] : payload)
        copy.insert(key, value);
    if (entityType == QLatin1String("patient") || entityType == QLatin1String("upsert_patient")) {
        // A payload with neither spelling is stored as it came, without gaining a national_id.
        if (copy.contains(QStringLiteral("national_id")) || copy.contains(QStringLiteral("nationalId"))) {
            SyncStoredRow fields;
            for (const auto& [key, value] : copy)
                fields.insert(key, SyncStoredValue(value));
            // The whole payload is encoded as a patient, but only national_id is taken from the
            // result; the other members keep the values passed in. If the encoder throws, no row
            // is inserted.
            const JsonValue normalised =
                SyncPayloadContracts::encodeUpsert(SyncEntityType::patient, fields, 1).value(QStringLiteral("national_id"));
            // Dropping the second spelling leaves the stored payload with one national_id, the
            // normalised one.
            copy.remove(QStringLiteral("nationalId"));
            copy.insert(QStringLiteral("national_id"), normalised);
        }
    }
    db.execute(QStringLiteral("INSERT INTO drive_outbox (id, action, entity_type, entity_id, payload, created_at, status) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?)"),
               {SecureRandom::uuidV4(), action, entityType, entityId, QString::fromUtf8(JsonWriter::write(JsonValue(copy))),
                now.toIsoString(), kPending});
}

std::optional<QString> SyncDriveOutbox::patientSubjectReference(const QString& patientEntityId,
                                                              const std::optional<QString>& tenantNamespace)
{
    if (!tenantNamespace)
        return std::nullopt;
    const QString ns = TextUtils::trim(*tenantNamespace);
    const QString canonical = PatientNumber::canonical(patientEntityId);
    // The namespace is checked after trimming, so outer spaces do not prevent a reference.
    if (!IdentifierValidators::isCanonicalTenantNamespace(ns) || canonical.isEmpty())
        return std::nullopt;
    // markUploaded matches this hash against stored source_ref values, so any change to the
    // prefix, the separator or the order of the parts would stop existing entries from being
    // found.
    const QString subject = QStringLiteral("tessaro-drive-outbox-subject-v1:") + ns + u':' + canonical;
    return ByteCodecs::hexEncode(CryptoPrimitives::sha256(subject.toUtf8()));
}
