/*
 * Writes validated sync events into the local tables through the database handle the caller passes
 * in. `upsert` and `applyDelete` branch on the entity type; most upserts read the stored rows,
 * merge the payload over them and hand the result to `writeRow`. Patients, ratings and messages
 * may be stored in several rows, so one survivor is picked by content and the others are marked
 * deleted. What may not be applied leaves as a `SyncApplyRefusal` with a code. The writer's own
 * code neither begins nor commits a transaction, so undoing earlier statements is up to the
 * caller.
 */
#include "services/sync/sync_apply_domain_writer.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_resource_capability_codec.h"
#include "services/clinical_resources/clinical_resource_capability_receipt.h"
#include "services/clinical_resources/clinical_resource_tombstone.h"
#include "services/compression_engine.h"
#include "services/dental/core/dental_procedure_catalog_codec.h"
#include "services/patient_number.h"
#include "services/sync/sync_apply_refusal.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_row_sql.h"
#include "storage/database.h"
#include "storage/sql_column_info.h"
#include "utils/clinic_form_utils.h"

#include <algorithm>

namespace {

using Type = SyncEntityType;

// Being `[[noreturn]]`, it may end a switch case or a catch block in a function that must return a
// value.
[[noreturn]] void refuse(const char* code) { throw SyncApplyRefusal(QString::fromLatin1(code)); }

// The members a payload needs to stand alone as a row. A type without an entry gets an empty list,
// which `containsFullPayload` accepts as complete.
const QStringList& fullPayloadKeys(SyncEntityType type)
{
    // Built once, on first use, and kept for the life of the process, so the returned reference
    // stays valid.
    static const QHash<int, QStringList> keys = [] {
        QHash<int, QStringList> k;
        k.insert(Type::patient,
                 {"patient_number", "patient_name", "mobile_number", "contact_number", "email_address",
                  "secondary_mobile", "gender", "address", "locality", "city", "pincode", "national_id",
                  "date_of_birth", "age", "anniversary_date", "blood_group", "remarks", "diagnosis", "medical_history",
                  "referred_by", "groups", "patient_notes", "profile_photo_path", "created_at", "updated_at",
                  "created_by_device", "deleted_at"});
        k.insert(Type::bill, {"id", "patientId", "patientName", "patientPhone", "patientAge", "patientGender",
                              "amount", "description", "date", "status", "createdBy", "paymentMode", "type", "isSeen",
                              "invoiceNo", "transactionId", "consultingDoctor", "referredBy", "services", "updated_at",
                              "deleted_at"});
        k.insert(Type::appointment, {"id", "patient_id", "patient_name", "patient_mobile", "appointment_date", "notes",
                                     "created_at", "updated_at", "deleted_at"});
        k.insert(Type::document, {"id", "patient_id", "file_path", "file_name", "doc_type", "file_content",
                                  "created_at", "updated_at", "search_tags", "deleted_at"});
        k.insert(Type::rating,
                 {"patient_id", "patient_name", "patient_phone", "rating", "rated_at", "updated_at", "deleted_at"});
        k.insert(Type::messageLog, {"sync_id", "target_id", "message_type", "message_text", "status", "sent_at",
                                    "updated_at", "deleted_at"});
        k.insert(Type::sharedSetting, {"key", "value"});
        return k;
    }();
    static const QStringList none;
    const auto it = keys.find(type.value());
    return it == keys.end() ? none : *it;
}

// Patient columns that may hold either compressed blobs or plain text. Their order here is the
// order in which `decompressedPatientText` joins them.
const QStringList kCompressedPatientText = {"address",     "remarks", "diagnosis",    "medical_history",
                                            "referred_by", "groups",  "patient_notes"};

// What a clinical resource id is bound to. These must match the stored row whether it is live or
// deleted.
const QStringList kClinicalAlwaysCompared = {"module_id",   "schema_name",   "schema_version",   "scope_type",
                                             "scope_id",    "patient_id",    "event_kind",       "created_at",
                                             "recorded_at", "actor_user_id", "actor_device_id"};
// Compared only against a live row, because deletion rewrites each of these columns.
// `payload_json` is not compared directly; `content_hash` is.
const QStringList kClinicalLiveCompared = {"parent_resource_id", "root_resource_id", "content_hash",
                                           "correction_of_id",   "supersedes_id",    "reference_ids_json",
                                           "extensions_json"};
// The columns a delete must match: the id, the tenant and the same binding as
// `kClinicalAlwaysCompared`.
const QStringList kClinicalDeleteIdentity = {"id",          "tenant_namespace", "module_id",   "schema_name",
                                             "schema_version", "scope_type",    "scope_id",    "patient_id",
                                             "event_kind",  "created_at",       "recorded_at", "actor_user_id",
                                             "actor_device_id"};

// True only for text that is not blank. For a `deleted_at` value, true therefore means the row is
// deleted; null, a number, a blob or spaces give false.
bool isLiveText(const SyncStoredValue& v)
{
    return !v.isBlob() && v.json().isString() && !TextUtils::trim(v.json().toString()).isEmpty();
}

// The national id of a patient's values by the stored rule: blank absent, 4 digits kept,
// 12 digits reduced to their last 4.
void sanitizeNationalId(SyncStoredRow& values)
{
    const SyncStoredValue* v = values.find(QStringLiteral("national_id"));
    // An absent member stays absent. Inserting a null here would let a partial payload erase the
    // stored id during the merge.
    if (!v)
        return;
    if (v->isBlob())
        refuse("patient_national_id_invalid");
    try {
        const auto reduced = ClinicFormUtils::normalizeStoredNationalId(v->json());
        // A blank id is written as null, so 123456789012 becomes 9012 and an empty text becomes
        // null.
        values.insert(QStringLiteral("national_id"), reduced ? JsonValue(*reduced) : JsonValue());
    } catch (const FormatError&) {
        refuse("patient_national_id_invalid");
    }
}

// Builds the searchable text of a patient from blob and plain columns alike. Blank parts are
// dropped, so an address "A" and a diagnosis "B" give "A | B" whatever lies between them.
QString decompressedPatientText(const SyncStoredRow& values)
{
    QStringList parts;
    for (const QString& f : kCompressedPatientText) {
        const SyncStoredValue& v = values.value(f);
        QString text;
        if (const QByteArray* b = v.blobPtr())
            text = CompressionEngine::decompressText(*b);
        else if (!v.json().isNull())
            text = v.json().isString() ? v.json().toString() : QString();
        text = TextUtils::trim(text);
        if (!text.isEmpty())
            parts.append(text);
    }
    return parts.join(QStringLiteral(" | "));
}

// Equality for identity checks: a null matches only a null, and a blob never matches text.
bool sameStored(const SyncStoredValue& a, const SyncStoredValue& b)
{
    if (a.isNull() || b.isNull())
        return a.isNull() && b.isNull();
    if (a.isBlob() || b.isBlob())
        return a == b;
    const JsonValue& x = a.json();
    const JsonValue& y = b.json();
    // An integer 1 and a real 1.0 are equal. Two integers are compared as integers, since large
    // 64-bit values can lose digits as reals.
    if (x.isNumber() && y.isNumber())
        return x.isInteger() && y.isInteger() ? x.toInteger() == y.toInteger() : x.toReal() == y.toReal();
    return x == y;
}

}  // namespace

SyncApplyDomainWriter::SyncApplyDomainWriter(QString primaryTenant, QSet<QString> acceptedTenants,
                                             std::function<QString()> nowIso, SyncDomainRecords records)
    : _primary(std::move(primaryTenant)), _accepted(std::move(acceptedTenants)), _nowIso(std::move(nowIso)),
      _records(std::move(records))
{
}

// --- helpers ---------------------------------------------------------------------------------

QString SyncApplyDomainWriter::marks(qsizetype count) { return SyncRowSql::placeholders(count); }

QList<SqlValue> SyncApplyDomainWriter::textArgs(const QStringList& values) { return SyncRowSql::textArgs(values); }

SqlValue SyncApplyDomainWriter::sqlOf(const SyncStoredValue& value) { return SyncRowSql::toSql(value); }

// Text and integers become text; null, blobs, reals and booleans all become an empty string.
// Callers cannot tell an absent value from an empty one by this result.
QString SyncApplyDomainWriter::textOf(const SyncStoredValue& value)
{
    if (value.isBlob() || value.json().isNull())
        return QString();
    const JsonValue& j = value.json();
    if (j.isString())
        return j.toString();
    if (j.isInteger())
        return QString::number(j.toInteger());
    return QString();
}

// `table` and `where` go into the SQL as they stand, so they must come from code; outside values
// belong in `args`.
QList<SyncStoredRow> SyncApplyDomainWriter::rowsWhere(Database& tx, const QString& table, const QString& where,
                                                      const QList<SqlValue>& args)
{
    QList<SyncStoredRow> out;
    for (const SqlRow& row : tx.query(QStringLiteral("SELECT * FROM ") + table + QStringLiteral(" WHERE ") + where, args))
        out.append(SyncStoredRow::fromSql(row));
    return out;
}

// The SQL trims and uppercases the stored number but not the aliases, so the aliases must already
// have that form. Deleted rows are included, and no order is requested, which is why callers
// choose a row by content.
QList<SyncStoredRow> SyncApplyDomainWriter::patientRows(Database& tx, const QStringList& aliases)
{
    return rowsWhere(tx, QStringLiteral("patients"),
                     QStringLiteral("UPPER(TRIM(patient_number)) IN (") + marks(aliases.size()) + u')',
                     textArgs(aliases));
}

// Matches on the normalized patient id in the same way as `patientRows`.
QList<SyncStoredRow> SyncApplyDomainWriter::ratingRows(Database& tx, const QStringList& aliases)
{
    return rowsWhere(tx, QStringLiteral("star_ratings"),
                     QStringLiteral("UPPER(TRIM(patient_id)) IN (") + marks(aliases.size()) + u')', textArgs(aliases));
}

QStringList SyncApplyDomainWriter::columnsOf(Database& tx, const QString& table)
{
    QStringList names;
    for (const SqlColumnInfo& c : tx.tableInfo(table))
        names.append(c.name);
    return names;
}

// Inserts when `key` is absent, otherwise updates the rows whose key column equals the given
// value. Only columns named in `values` are touched in an update. Column names are checked against
// the table's own schema before they reach the SQL text.
void SyncApplyDomainWriter::writeRow(Database& tx, const QString& table, const SyncStoredRow& values,
                                     const std::optional<std::pair<QString, SqlValue>>& key)
{
    const QList<SqlColumnInfo> info = tx.tableInfo(table);
    QStringList names;
    QStringList exprs;
    QList<SqlValue> args;
    for (const auto& [memberName, value] : values.members()) {
        const QString& name = memberName;  // clang of this Debian cannot capture a structured binding
        const auto column = std::find_if(info.begin(), info.end(), [&](const SqlColumnInfo& c) { return c.name == name; });
        // Members without a matching column are dropped, so a payload may carry names this table
        // lacks. The key column is kept out of the SET list.
        if (column == info.end() || (key && name == key->first))
            continue;
        // A null for a NOT NULL column with a default stands for that default (the schema's
        // own expression, never outside input).
        if (value.isNull() && column->notNull && !column->defaultValue.isNull()) {
            // An insert leaves the column out and the schema fills it. An update has to assign the
            // default itself: for NOT NULL DEFAULT 0 it writes `= 0` as an expression, with no
            // bound argument.
            if (key) {
                names.append(name);
                exprs.append(column->defaultValue.toText());
            }
            continue;
        }
        names.append(name);
        exprs.append(QStringLiteral("?"));
        args.append(sqlOf(value));
    }
    if (!key) {
        tx.execute(QStringLiteral("INSERT INTO ") + table + QStringLiteral(" (") + names.join(QStringLiteral(", "))
                       + QStringLiteral(") VALUES (") + exprs.join(QStringLiteral(", ")) + u')',
                   args);
        return;
    }
    // Nothing left to set; an UPDATE with an empty SET list would be a syntax error.
    if (names.isEmpty())
        return;
    QStringList sets;
    // `names` and `exprs` run in parallel, while `args` holds values only for the `?` entries and
    // may be shorter. The key value is appended last to meet the WHERE placeholder.
    for (qsizetype i = 0; i < names.size(); ++i)
        sets.append(names.at(i) + QStringLiteral(" = ") + exprs.at(i));
    args.append(key->second);
    tx.execute(QStringLiteral("UPDATE ") + table + QStringLiteral(" SET ") + sets.join(QStringLiteral(", "))
                   + QStringLiteral(" WHERE ") + key->first + QStringLiteral(" = ?"),
               args);
}

// Checks presence, not content: a member that is present but null counts.
bool SyncApplyDomainWriter::containsFullPayload(const SyncValidatedEvent& event)
{
    for (const QString& k : fullPayloadKeys(event.record.entityType()))
        if (!event.storageValues.contains(k))
            return false;
    return true;
}

// Decides which values are written. From schema version 2 on, the payload is used as it is; an
// older one is a patch over the stored row.
SyncStoredRow SyncApplyDomainWriter::mergedStoragePayload(const SyncValidatedEvent& event,
                                                          const std::optional<SyncStoredRow>& stored)
{
    if (event.record.schemaVersion() >= 2)
        return event.storageValues;
    if (!stored) {
        // A patch with no row beneath it is accepted only if it carries the full set of members,
        // since the missing ones could not be filled in.
        if (!containsFullPayload(event))
            refuse("legacy_patch_missing_base");
        return event.storageValues;
    }
    SyncStoredRow merged = *stored;
    // Stored {a: 1, b: 2} with patch {b: 3} gives {a: 1, b: 3}. A null in the patch replaces the
    // stored value too.
    for (const auto& [k, v] : event.storageValues.members())
        merged.insert(k, v);
    return merged;
}

// A content key for ordering duplicate rows. Members are sorted by name so column order has no
// effect, and blobs become base64 so that they fit into JSON.
QString SyncApplyDomainWriter::rowKey(const SyncStoredRow& row)
{
    std::vector<std::pair<QString, SyncStoredValue>> members(row.members().begin(), row.members().end());
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return TextUtils::lessUtf16(a.first, b.first); });
    JsonObject object;
    for (const auto& [k, v] : members) {
        // Without the id, rows with equal content get equal keys, and the id remains as the
        // tie-break.
        if (k == QLatin1String("id"))
            continue;
        object.insert(k, v.isBlob() ? JsonValue(ByteCodecs::base64Encode(*v.blobPtr())) : v.json());
    }
    return SyncCanonicalJson::encode(JsonValue(object));
}

// Picks the row with the smallest content key, then the smallest id, so the result does not depend
// on query order. Keys A (id 9), A (id 4) and B (id 1) give the row with id 4.
std::optional<SyncStoredRow> SyncApplyDomainWriter::selectDeterministicRow(const QList<SyncStoredRow>& rows)
{
    if (rows.isEmpty())
        return std::nullopt;
    const SyncStoredRow* best = nullptr;
    QString bestKey;
    qint64 bestId = 0;
    for (const SyncStoredRow& row : rows) {
        const QString key = rowKey(row);
        const JsonValue& idv = row.value(QStringLiteral("id")).json();
        const qint64 id = idv.isInteger() ? idv.toInteger() : 0;
        // The first row takes -1 and so becomes the first candidate without a comparison.
        const int c = best ? TextUtils::compareUtf16(key, bestKey) : -1;
        if (!best || c < 0 || (c == 0 && id < bestId)) {
            best = &row;
            bestKey = key;
            bestId = id;
        }
    }
    return *best;
}

// Prefers rows already stored under the canonical id and falls back to all rows when there are
// none. The stored text is uppercased before comparing, so `canonicalId` must be uppercase to
// match.
std::optional<SyncStoredRow> SyncApplyDomainWriter::selectCanonicalSurvivor(const QList<SyncStoredRow>& rows,
                                                                            const QString& column,
                                                                            const QString& canonicalId)
{
    QList<SyncStoredRow> exact;
    for (const SyncStoredRow& row : rows)
        if (TextUtils::trim(textOf(row.value(column))).toUpper() == canonicalId)
            exact.append(row);
    return selectDeterministicRow(exact.isEmpty() ? rows : exact);
}

// Supports patients and appointments; other types give no row. A deleted row is returned as well,
// so callers have to look at `deleted_at` themselves.
std::optional<SyncStoredRow> SyncApplyDomainWriter::currentRow(Database& tx, SyncEntityType type,
                                                              const SyncLogicalIdentity& identity)
{
    if (type == Type::patient)
        return selectCanonicalSurvivor(patientRows(tx, identity.aliases), QStringLiteral("patient_number"),
                                       identity.canonicalId);
    if (type == Type::appointment) {
        const QList<SyncStoredRow> rows =
            rowsWhere(tx, QStringLiteral("appointments"), QStringLiteral("id = ?"), {identity.canonicalId});
        return rows.isEmpty() ? std::nullopt : std::optional(rows.first());
    }
    return std::nullopt;
}

// --- upserts ---------------------------------------------------------------------------------

void SyncApplyDomainWriter::upsert(Database& tx, const SyncValidatedEvent& event, const SyncLogicalIdentity& identity)
{
    // Manifests and erasure barriers have no row to upsert, and both end in the same refusal.
    switch (event.record.entityType()) {
    case Type::patient: return upsertPatient(tx, event, identity);
    case Type::bill: return upsertSimple(tx, event, QStringLiteral("bills"));
    case Type::appointment: return upsertSimple(tx, event, QStringLiteral("appointments"));
    case Type::document: return upsertSimple(tx, event, QStringLiteral("local_documents"));
    case Type::rating: return upsertRating(tx, event, identity);
    case Type::messageLog: return upsertMessage(tx, event);
    case Type::clinicalResource: return upsertClinicalResource(tx, event);
    case Type::sharedSetting: return writeSharedSetting(tx, event);
    case Type::batchManifest: refuse("batch_manifest_not_domain_event");
    case Type::patientErasureBarrier: break;
    }
    refuse("batch_manifest_not_domain_event");
}

// Applies a patient event to all rows stored under the patient's aliases: checks for collisions,
// writes the survivor, retires the others and rebuilds the search entries. The collision check
// must stay ahead of the patient writes.
void SyncApplyDomainWriter::upsertPatient(Database& tx, const SyncValidatedEvent& event,
                                          const SyncLogicalIdentity& identity)
{
    SyncStoredRow incoming = event.storageValues;
    // Done before the collision check, so that the check and any collision record see the reduced
    // national id.
    sanitizeNationalId(incoming);
    const QList<SyncStoredRow> rows = patientRows(tx, identity.aliases);
    const QStringList columns = columnsOf(tx, QStringLiteral("patients"));
    const auto survivor = selectCanonicalSurvivor(rows, QStringLiteral("patient_number"), identity.canonicalId);
    for (const SyncStoredRow& row : rows) {
        // A deleted row cannot collide.
        if (isLiveText(row.value(QStringLiteral("deleted_at"))))
            continue;
        // A row blocks the event only if it has an independent origin and this collision has not
        // been allowed.
        if (!_records.patientHasIndependentOrigin(row, incoming))
            continue;
        if (_records.patientCollisionAllowed(tx, identity.canonicalId, incoming))
            continue;
        // Recorded through `tx` before the refusal is thrown, so whether the record remains
        // depends on what the caller does with that transaction.
        _records.recordPatientCollision(tx, identity.canonicalId, incoming, row, _nowIso());
        refuse("patient_identity_collision");
    }
    SyncValidatedEvent sanitized = event;
    // The merge reads the event's values, so it needs a copy holding the sanitized ones.
    sanitized.storageValues = incoming;
    SyncStoredRow values = mergedStoragePayload(sanitized, survivor);
    // A second pass is needed because a patch without a national id takes over the stored one,
    // which has not been reduced yet.
    sanitizeNationalId(values);
    // The row id is local to this database and must not come from the payload.
    values.remove(QStringLiteral("id"));
    values.insert(QStringLiteral("patient_number"), identity.canonicalId);
    // Written only where the table has this column.
    if (columns.contains(QStringLiteral("display_number")))
        values.insert(QStringLiteral("display_number"), _records.patientDisplayNumber(identity.canonicalId));
    // An upsert also brings back a patient that was marked deleted.
    values.insert(QStringLiteral("deleted_at"), JsonValue());

    qint64 rowId = 0;
    if (!survivor) {
        writeRow(tx, QStringLiteral("patients"), values, std::nullopt);
        // The database assigned the id during the insert, so it is read back by the canonical
        // number just written.
        rowId = tx.queryValue(QStringLiteral("SELECT id FROM patients WHERE patient_number = ?"), {identity.canonicalId})
                    .toInteger();
    } else {
        rowId = survivor->value(QStringLiteral("id")).json().toInteger();
        // The number is written apart so that a survivor stored under an alias takes the canonical form.
        SyncStoredRow update = values;
        writeRow(tx, QStringLiteral("patients"), update, std::make_pair(QStringLiteral("id"), SqlValue(rowId)));
    }
    // Retired rows take the event's version time, not the local clock, so the stamp is the same
    // wherever this event is applied.
    const QString versionTime = SyncApplyLedger::versionIso(event.record.version());
    for (const SyncStoredRow& row : rows) {
        const qint64 id = row.value(QStringLiteral("id")).json().toInteger();
        // The old entry goes for the survivor too, because its rowid is inserted again below. With
        // rows 4 and 9 and survivor 4, both entries are removed, row 9 is marked deleted and only
        // 4 is indexed again.
        tx.execute(QStringLiteral("DELETE FROM patients_search WHERE rowid = ?"), {id});
        if (id != rowId)
            tx.execute(QStringLiteral("UPDATE patients SET deleted_at = ? WHERE id = ?"), {versionTime, id});
    }
    tx.execute(QStringLiteral("INSERT INTO patients_search (rowid, patient_name, mobile_number) VALUES (?, ?, ?)"),
               {rowId, textOf(values.value(QStringLiteral("patient_name"))),
                textOf(values.value(QStringLiteral("mobile_number")))});
    // This index is optional; without the table the patient is already complete.
    if (tx.tableExists(QStringLiteral("clinical_search_index"))) {
        // Entries may have been indexed under any number the rows were stored with, so the aliases
        // of each stored number are added to those of the identity.
        QStringList ids = identity.aliases;
        for (const SyncStoredRow& row : rows) {
            const QString number = PatientNumber::canonical(row.value(QStringLiteral("patient_number")).json());
            if (!number.isEmpty())
                for (const QString& a : PatientNumber::identifierAliases(number))
                    if (!ids.contains(a))
                        ids.append(a);
        }
        QList<SqlValue> args{QStringLiteral("patient")};
        args += textArgs(ids);
        // Bound twice, once for each IN list: three ids give seven arguments with the entity type.
        args += textArgs(ids);
        tx.execute(QStringLiteral("DELETE FROM clinical_search_index WHERE entity_type = ? AND (entity_id IN (")
                       + marks(ids.size()) + QStringLiteral(") OR patient_id IN (") + marks(ids.size())
                       + QStringLiteral("))"),
                   args);
        SyncStoredRow projected = values;
        // The projection needs the local row id, which was removed from `values` before the write.
        projected.insert(QStringLiteral("id"), JsonValue(rowId));
        _records.projectPatientForSearch(tx, decompressedPatientText(projected), identity.canonicalId, projected);
    }
}

// Settles a visit note between the stored row and `merged`, which holds the incoming values and
// receives the result. A signed body is not replaced by a draft, and of two signed bodies the
// earlier signature stands. The later one is kept as an addendum, so neither text is lost.
void SyncApplyDomainWriter::reconcileEncounterNote(SyncStoredRow& merged, const std::optional<SyncStoredRow>& stored)
{
    const auto text = [](const std::optional<SyncStoredRow>& row, const char* f) {
        return row ? TextUtils::trim(textOf(row->value(QString::fromLatin1(f)))) : QString();
    };
    // A copy taken before any change, wrapped so that `text` can read it like the stored row.
    const std::optional<SyncStoredRow> m = merged;
    const QString localAt = text(stored, "note_signed_at");
    const QString incomingAt = text(m, "note_signed_at");
    const JsonValue storedAddenda = stored ? stored->value(QStringLiteral("note_addenda")).json() : JsonValue();
    const JsonValue incomingAddenda = merged.value(QStringLiteral("note_addenda")).json();
    // Addenda from both sides are joined whatever happens to the body, hence before the early
    // returns.
    merged.insert(QStringLiteral("note_addenda"), _records.mergeNoteAddenda(storedAddenda, incomingAddenda));
    // No stored row or only a local draft: the incoming body stands, signed or not.
    if (localAt.isEmpty())
        return;
    // The body and its signature move together. The addenda are left out, so that `keepLocal` does
    // not undo the join above.
    static const QStringList body = {"note_subjective",   "note_objective", "note_assessment",
                                     "note_plan",         "note_content_hash", "note_signed_at",
                                     "note_signed_by",    "note_author_device"};
    const auto asObject = [](const SyncStoredRow& row) {
        JsonObject o;
        for (const auto& [k, v] : row.members())
            o.insert(k, v.isBlob() ? JsonValue() : v.json());
        return o;
    };
    const auto keepLocal = [&] {
        for (const QString& f : body)
            merged.insert(f, stored->value(f));
    };
    // Incoming draft against a signed local note: the signed body is put back.
    if (incomingAt.isEmpty()) {
        keepLocal();
        return;
    }
    // The same signature time is taken as the same note. A patch without note members also ends
    // here, because the merge filled them from the stored row.
    if (localAt == incomingAt)
        return;
    JsonObject addendum;
    // Times are compared as text, so both must be written in one format that sorts by time. Local
    // 09:00 against incoming 10:00 keeps the local body and turns the incoming one into an
    // addendum.
    if (TextUtils::lessUtf16(localAt, incomingAt)) {
        addendum = JsonObject{{QStringLiteral("at"), incomingAt},
                              {QStringLiteral("author"), textOf(merged.value(QStringLiteral("note_signed_by")))},
                              {QStringLiteral("device"), textOf(merged.value(QStringLiteral("note_author_device")))},
                              {QStringLiteral("text"), _records.noteBodyAsAddendumText(asObject(merged))}};
        // Must follow the building of the addendum, since it overwrites the incoming body and
        // signature in `merged`.
        keepLocal();
    } else {
        // The incoming signature is earlier: its body is already in `merged`, and the local body
        // becomes the addendum.
        addendum = JsonObject{{QStringLiteral("at"), localAt},
                              {QStringLiteral("author"), textOf(stored->value(QStringLiteral("note_signed_by")))},
                              {QStringLiteral("device"), textOf(stored->value(QStringLiteral("note_author_device")))},
                              {QStringLiteral("text"), _records.noteBodyAsAddendumText(asObject(*stored))}};
    }
    merged.insert(QStringLiteral("note_addenda"),
                  _records.mergeNoteAddenda(merged.value(QStringLiteral("note_addenda")).json(),
                                            JsonValue(JsonArray{JsonValue(addendum)})));
}

// Takes only the note from the event and leaves the other appointment columns as stored. True
// means the row was changed and written.
bool SyncApplyDomainWriter::mergeOutrankedEncounterNote(Database& tx, const SyncValidatedEvent& event)
{
    const QString& id = event.record.entityId();
    const QList<SyncStoredRow> rows = rowsWhere(tx, QStringLiteral("appointments"), QStringLiteral("id = ?"), {id});
    // A missing or deleted appointment takes no note.
    if (rows.isEmpty() || !rows.first().value(QStringLiteral("deleted_at")).isNull())
        return false;
    const SyncStoredRow& stored = rows.first();
    SyncStoredRow incoming = mergedStoragePayload(event, stored);
    const auto signedAt = [](const SyncStoredRow& row) { return TextUtils::trim(textOf(row.value(QStringLiteral("note_signed_at")))); };
    static const QStringList noteColumns = {"note_subjective", "note_objective",    "note_assessment",
                                            "note_plan",       "note_content_hash", "note_signed_at",
                                            "note_signed_by",  "note_author_device", "note_addenda"};
    // Starts from the stored row, so that only columns copied on purpose can change.
    SyncStoredRow result = stored;
    const QString incomingAt = signedAt(incoming);
    if (incomingAt.isEmpty() || incomingAt == signedAt(stored)) {
        // An older draft, or the same signature: the stored body stands; only addenda join.
        result.insert(QStringLiteral("note_addenda"),
                      _records.mergeNoteAddenda(stored.value(QStringLiteral("note_addenda")).json(),
                                                incoming.value(QStringLiteral("note_addenda")).json()));
    } else {
        // `incoming` serves as the merge target; the settled note columns are then copied out of
        // it.
        reconcileEncounterNote(incoming, stored);
        for (const QString& column : noteColumns)
            result.insert(column, incoming.value(column));
    }
    bool changed = false;
    // Compared as text, so a null and an empty text count as unchanged and cause no write.
    for (const QString& column : noteColumns)
        changed = changed || textOf(result.value(column)) != textOf(stored.value(column));
    if (!changed)
        return false;
    writeRow(tx, QStringLiteral("appointments"), result, std::make_pair(QStringLiteral("id"), SqlValue(id)));
    return true;
}

// One row per id, shared by bills, appointments and documents. `table` goes into the SQL text and
// must be a fixed name.
void SyncApplyDomainWriter::upsertSimple(Database& tx, const SyncValidatedEvent& event, const QString& table)
{
    const QString& id = event.record.entityId();
    const QList<SyncStoredRow> rows = rowsWhere(tx, table, QStringLiteral("id = ?"), {id});
    const std::optional<SyncStoredRow> stored = rows.isEmpty() ? std::nullopt : std::optional(rows.first());
    SyncStoredRow values = mergedStoragePayload(event, stored);
    // Runs after the merge and before the write; without it an incoming draft would overwrite a
    // signed note.
    if (table == QLatin1String("appointments"))
        reconcileEncounterNote(values, stored);
    // The id comes from the event record, overriding the payload. Clearing `deleted_at` revives a
    // row that was deleted.
    values.insert(QStringLiteral("id"), id);
    values.insert(QStringLiteral("deleted_at"), JsonValue());
    writeRow(tx, table, values, stored ? std::optional(std::make_pair(QStringLiteral("id"), SqlValue(id))) : std::nullopt);
}

// Messages are matched by `sync_id`, while `id` is a local number. Several rows may share one
// `sync_id`; they are reduced to one live row.
void SyncApplyDomainWriter::upsertMessage(Database& tx, const SyncValidatedEvent& event)
{
    const QString& syncId = event.record.entityId();
    const QList<SyncStoredRow> rows = rowsWhere(tx, QStringLiteral("message_logs"), QStringLiteral("sync_id = ?"), {syncId});
    const auto survivor = selectDeterministicRow(rows);
    SyncStoredRow values = mergedStoragePayload(event, survivor);
    // Checked after the merge, so a patch may rely on the target and type of the stored row.
    if (!isLiveText(values.value(QStringLiteral("target_id"))) || !isLiveText(values.value(QStringLiteral("message_type"))))
        refuse("message_log_appointment_owner_unproven");
    values.remove(QStringLiteral("id"));
    values.insert(QStringLiteral("sync_id"), syncId);
    values.insert(QStringLiteral("deleted_at"), JsonValue());
    // With no survivor there are no rows either, so -1 is never compared with a stored id.
    const qint64 survivorId = survivor ? survivor->value(QStringLiteral("id")).json().toInteger() : -1;
    writeRow(tx, QStringLiteral("message_logs"), values,
             survivor ? std::optional(std::make_pair(QStringLiteral("id"), SqlValue(survivorId))) : std::nullopt);
    const QString versionTime = SyncApplyLedger::versionIso(event.record.version());
    for (const SyncStoredRow& row : rows) {
        const qint64 id = row.value(QStringLiteral("id")).json().toInteger();
        // With rows 3 and 7 and survivor 3, only 7 is marked deleted, stamped with the event's
        // version time.
        if (id != survivorId)
            tx.execute(QStringLiteral("UPDATE message_logs SET deleted_at = ? WHERE id = ?"), {versionTime, id});
    }
}

// Keeps one live rating per patient across the patient's aliases. The survivor is chosen and the
// others retired as for patients, but there is no collision check.
void SyncApplyDomainWriter::upsertRating(Database& tx, const SyncValidatedEvent& event,
                                         const SyncLogicalIdentity& identity)
{
    const QList<SyncStoredRow> rows = ratingRows(tx, identity.aliases);
    const auto survivor = selectCanonicalSurvivor(rows, QStringLiteral("patient_id"), identity.canonicalId);
    SyncStoredRow values = mergedStoragePayload(event, survivor);
    values.remove(QStringLiteral("id"));
    // A survivor stored under an alias is moved to the canonical id by this write.
    values.insert(QStringLiteral("patient_id"), identity.canonicalId);
    values.insert(QStringLiteral("deleted_at"), JsonValue());
    const qint64 survivorId = survivor ? survivor->value(QStringLiteral("id")).json().toInteger() : -1;
    writeRow(tx, QStringLiteral("star_ratings"), values,
             survivor ? std::optional(std::make_pair(QStringLiteral("id"), SqlValue(survivorId))) : std::nullopt);
    const QString versionTime = SyncApplyLedger::versionIso(event.record.version());
    for (const SyncStoredRow& row : rows) {
        const qint64 id = row.value(QStringLiteral("id")).json().toInteger();
        // The other alias rows are marked deleted, not removed.
        if (id != survivorId)
            tx.execute(QStringLiteral("UPDATE star_ratings SET deleted_at = ? WHERE id = ?"), {versionTime, id});
    }
}

// Inserts a clinical resource or writes over the row with the same id, but only if that row
// describes the same resource. The checks come before the write, so a refusal leaves the row
// untouched.
void SyncApplyDomainWriter::upsertClinicalResource(Database& tx, const SyncValidatedEvent& event)
{
    const QString& id = event.record.entityId();
    const QList<SyncStoredRow> rows = rowsWhere(tx, QStringLiteral("clinical_resources"), QStringLiteral("id = ?"), {id});
    const std::optional<SyncStoredRow> stored = rows.isEmpty() ? std::nullopt : std::optional(rows.first());
    SyncStoredRow chosen = event.storageValues;
    if (event.reboundStorageValues) {
        // The rebound values are used for a new row, or when their tenant equals the stored one.
        // Otherwise the event's original values go on to the tenant check.
        if (!stored
            || sameStored(event.reboundStorageValues->value(QStringLiteral("tenant_namespace")),
                          stored->value(QStringLiteral("tenant_namespace"))))
            chosen = *event.reboundStorageValues;
    }
    if (stored) {
        // An id already stored under another tenant is not taken over.
        if (!sameStored(stored->value(QStringLiteral("tenant_namespace")), chosen.value(QStringLiteral("tenant_namespace"))))
            refuse("clinical_resource_tenant_collision");
        const bool live = stored->value(QStringLiteral("deleted_at")).isNull();
        for (const QString& c : kClinicalAlwaysCompared)
            if (!sameStored(stored->value(c), chosen.value(c)))
                refuse("clinical_resource_id_rebind");
        // A deleted row has had these columns scrubbed, so comparing them would refuse a resource
        // that is in fact the same.
        if (live)
            for (const QString& c : kClinicalLiveCompared)
                if (!sameStored(stored->value(c), chosen.value(c)))
                    refuse("clinical_resource_id_rebind");
    }
    chosen.insert(QStringLiteral("id"), id);
    chosen.insert(QStringLiteral("deleted_at"), JsonValue());
    // The event's `updated_at` is not used: an existing row keeps its value and a new row gets
    // null, which `writeRow` leaves to the column default if the column is NOT NULL and has one.
    chosen.insert(QStringLiteral("updated_at"), stored ? stored->value(QStringLiteral("updated_at")) : SyncStoredValue());
    writeRow(tx, QStringLiteral("clinical_resources"), chosen,
             stored ? std::optional(std::make_pair(QStringLiteral("id"), SqlValue(id))) : std::nullopt);
}

// Offers the value to the merge only; unlike `writeSharedSetting`, it never stores the value
// whole. The result tells whether the merge took it.
bool SyncApplyDomainWriter::mergeOutrankedSharedSetting(Database& tx, const SyncValidatedEvent& event)
{
    const QString value = textOf(event.storageValues.value(QStringLiteral("value")));
    try {
        return _records.mergeSharedSetting(tx, event.record.entityId(), value, event.record.sourceDeviceId(),
                                           event.record.version().physicalMicros());
    } catch (const FormatError&) {
        refuse("invalid_setting_value");
    }
}

// Stores a shared setting after the checks its key calls for. All checks come first, then the
// merge, and a plain overwrite happens only when the merge declines.
void SyncApplyDomainWriter::writeSharedSetting(Database& tx, const SyncValidatedEvent& event)
{
    const QString& key = event.record.entityId();
    const QString value = textOf(event.storageValues.value(QStringLiteral("value")));
    // Only a catalogue that loads exactly as stored replaces the clinic's (its sender's authority
    // was checked before the write).
    if (key == QLatin1String("dental_procedure_catalog_v1") && !DentalProcedureCatalogCodec::isCanonicalSupported(value))
        refuse("dental_procedure_catalog_invalid");
    // Covers every capability key; signed ones have further checks below.
    if (ClinicalResourceCapabilityCodec::isSettingKey(key)) {
        if (!ClinicalResourceCapabilityCodec::isCanonicalSettingValue(key, value))
            refuse("clinical_resource_capability_invalid");
    }
    if (ClinicalResourceCapabilityCodec::isSignedSettingKey(key)) {
        // The key itself names the identity the receipt must decode against, so a receipt cannot
        // be stored under a key that does not match it.
        const auto identity = ClinicalResourceCapabilityCodec::signedSettingIdentity(key);
        if (!identity)
            refuse("clinical_resource_capability_invalid");
        const auto receipt = ClinicalResourceCapabilityCodec::tryDecode(value, identity->first, identity->second);
        if (!receipt)
            refuse("clinical_resource_capability_invalid");
        // A different receipt must be strictly newer than the stored one: with 100 stored, another
        // text at 100 or 99 is refused and 101 passes. The identical text passes again, and a
        // stored value that does not decode blocks nothing.
        if (const auto storedText = SyncRowSql::setting(tx, key)) {
            const auto storedReceipt =
                ClinicalResourceCapabilityCodec::tryDecode(*storedText, identity->first, identity->second);
            if (storedReceipt && *storedText != value
                && (storedReceipt->publishedAt > receipt->publishedAt
                    || storedReceipt->publishedAt == receipt->publishedAt))
                refuse("clinical_resource_capability_replayed");
        }
    }
    // Messaging limits are merged, never taken whole: an opt-out made anywhere survives.
    // The merge is bounded by the event's own time, so every device merges alike.
    try {
        // True means the merge has dealt with the setting, so the overwrite below must not follow.
        if (_records.mergeSharedSetting(tx, key, value, event.record.sourceDeviceId(),
                                        event.record.version().physicalMicros()))
            return;
    } catch (const FormatError&) {
        refuse("invalid_setting_value");
    }
    SyncRowSql::putSetting(tx, key, value);
    // The hook is optional and runs after the setting is stored.
    if (key == QLatin1String("ratings_cleared_at") && _ratingsClear)
        _ratingsClear(tx, event);
}

// --- deletes ---------------------------------------------------------------------------------

void SyncApplyDomainWriter::applyDelete(Database& tx, const SyncValidatedEvent& event,
                                        const SyncLogicalIdentity& identity)
{
    // The deletion time is taken from the payload; `applyDeleteAt` lets a caller supply it
    // instead.
    applyDeleteAt(tx, event, identity, textOf(event.storageValues.value(QStringLiteral("deleted_at"))));
}

// Marks the event's entity as deleted at the given time. Most types keep their row and only get a
// stamp; patients and clinical resources are also reduced, and shared settings are removed.
void SyncApplyDomainWriter::applyDeleteAt(Database& tx, const SyncValidatedEvent& event,
                                          const SyncLogicalIdentity& identity, const QString& deletedAt)
{
    const QString& id = event.record.entityId();
    // An id that is not stored matches no row, which is not an error and leaves no trace. The
    // table name must be a literal.
    const auto softDelete = [&](const char* table) {
        tx.execute(QStringLiteral("UPDATE ") + QString::fromLatin1(table) + QStringLiteral(" SET deleted_at = ? WHERE id = ?"),
                   {deletedAt, id});
    };
    switch (event.record.entityType()) {
    case Type::patient: return deletePatient(tx, identity, deletedAt);
    case Type::bill: return softDelete("bills");
    case Type::appointment: return softDelete("appointments");
    case Type::document: return softDelete("local_documents");
    case Type::rating: {
        // Every alias row is stamped, because any of them could hold the rating.
        QList<SqlValue> args{deletedAt};
        args += textArgs(identity.aliases);
        tx.execute(QStringLiteral("UPDATE star_ratings SET deleted_at = ? WHERE UPPER(TRIM(patient_id)) IN (")
                       + marks(identity.aliases.size()) + u')',
                   args);
        return;
    }
    case Type::messageLog:
        // Addressed by `sync_id`, so duplicates of one message are all marked.
        tx.execute(QStringLiteral("UPDATE message_logs SET deleted_at = ? WHERE sync_id = ?"), {deletedAt, id});
        return;
    case Type::clinicalResource: return deleteClinicalResource(tx, event, deletedAt);
    case Type::patientErasureBarrier: refuse("patient_erasure_action_invalid");
    case Type::sharedSetting:
        // These two settings can be replaced but not deleted.
        if (id == QLatin1String("dental_procedure_catalog_v1"))
            refuse("dental_procedure_catalog_delete_forbidden");
        if (id == QLatin1String("dental_module_manifest_v2"))
            refuse("dental_manifest_delete_forbidden");
        SyncRowSql::removeSetting(tx, id);
        return;
    case Type::batchManifest: break;
    }
    refuse("batch_manifest_not_domain_event");
}

// Marks each alias row deleted, reduces its national id and takes it out of search. The rows stay
// in the table.
void SyncApplyDomainWriter::deletePatient(Database& tx, const SyncLogicalIdentity& identity, const QString& deletedAt)
{
    const QList<SyncStoredRow> rows = patientRows(tx, identity.aliases);
    const QStringList columns = columnsOf(tx, QStringLiteral("patients"));
    // Both columns are looked up first, since a table may lack either one.
    const bool hasNational = columns.contains(QStringLiteral("national_id"));
    const bool hasFlag = columns.contains(QStringLiteral("national_id_needs_replacement"));
    for (const SyncStoredRow& row : rows) {
        // Only the members placed in `values` are updated; other patient columns stay as they
        // were.
        SyncStoredRow values{{QStringLiteral("deleted_at"), deletedAt}};
        if (hasNational) {
            const SyncStoredValue& stored = row.value(QStringLiteral("national_id"));
            bool failed = false;
            JsonValue reduced;
            try {
                // A blob cannot be normalized, so it takes the same path as an unreadable text.
                if (stored.isBlob())
                    throw FormatError(QStringLiteral("national_id"));
                const auto r = ClinicFormUtils::normalizeStoredNationalId(stored.json());
                reduced = r ? JsonValue(*r) : JsonValue();
            } catch (const FormatError&) {
                // Unlike an upsert, a delete is not refused for a bad national id: `reduced` stays
                // null, the id is cleared and the flag records it.
                failed = true;
            }
            values.insert(QStringLiteral("national_id"), reduced);
            if (hasFlag) {
                const qint64 flag = row.value(QStringLiteral("national_id_needs_replacement")).json().toInteger();
                // The flag becomes 1 when the id could not be read. With no stored id an existing
                // 1 is kept, so repeating the delete does not lose it; a readable id sets it to 0.
                values.insert(QStringLiteral("national_id_needs_replacement"),
                              JsonValue(qint64(failed ? 1 : stored.isNull() ? (flag == 1 ? 1 : 0) : 0)));
            }
        }
        const qint64 id = row.value(QStringLiteral("id")).json().toInteger();
        writeRow(tx, QStringLiteral("patients"), values, std::make_pair(QStringLiteral("id"), SqlValue(id)));
        tx.execute(QStringLiteral("DELETE FROM patients_search WHERE rowid = ?"), {id});
    }
    if (tx.tableExists(QStringLiteral("clinical_search_index"))) {
        // The aliases are bound twice, once for each IN list.
        QList<SqlValue> args{QStringLiteral("patient")};
        args += textArgs(identity.aliases);
        args += textArgs(identity.aliases);
        tx.execute(QStringLiteral("DELETE FROM clinical_search_index WHERE entity_type = ? AND (entity_id IN (")
                       + marks(identity.aliases.size()) + QStringLiteral(") OR patient_id IN (")
                       + marks(identity.aliases.size()) + QStringLiteral("))"),
                   args);
    }
}

// Reduces a stored resource to its tombstone, or inserts one when the resource is not here. In
// both cases a row with the id and deletion time remains.
void SyncApplyDomainWriter::deleteClinicalResource(Database& tx, const SyncValidatedEvent& event,
                                                   const QString& deletedAt)
{
    const QList<SyncStoredRow> rows =
        rowsWhere(tx, QStringLiteral("clinical_resources"), QStringLiteral("id = ?"), {event.record.entityId()});
    if (rows.isEmpty()) {
        // With no stored tenant to match, the rebound values are preferred when present.
        const SyncStoredRow& source = event.reboundStorageValues ? *event.reboundStorageValues : event.storageValues;
        JsonObject identity;
        // Blobs become null, as the identity is passed on as JSON.
        for (const auto& [k, v] : source.members())
            identity.insert(k, v.isBlob() ? JsonValue() : v.json());
        SyncStoredRow tombstone;
        try {
            tombstone = ClinicalResourceTombstone::fromDeleteIdentity(identity, deletedAt);
        } catch (const FormatError&) {
            refuse("clinical_resource_delete_identity_invalid");
        }
        writeRow(tx, QStringLiteral("clinical_resources"), tombstone, std::nullopt);
        return;
    }
    const SyncStoredRow& stored = rows.first();
    const QString storedTenant = textOf(stored.value(QStringLiteral("tenant_namespace")));
    // The stored row must belong to an accepted tenant before its contents are compared or
    // changed.
    if (!_accepted.contains(storedTenant))
        refuse("clinical_resource_stored_row_corrupt");
    // The event may describe the resource under two tenants; the form whose tenant equals the
    // stored one is compared.
    const SyncStoredRow& compare =
        event.reboundStorageValues
                && textOf(event.reboundStorageValues->value(QStringLiteral("tenant_namespace"))) == storedTenant
            ? *event.reboundStorageValues
            : event.storageValues;
    // A delete that reuses the id for a different resource is refused before anything is scrubbed.
    for (const QString& c : kClinicalDeleteIdentity)
        if (!sameStored(stored.value(c), compare.value(c)))
            refuse("clinical_resource_id_rebind");
    scrubClinicalResourceRow(tx, stored, deletedAt);
}

// Turns a row that cannot be scrubbed into a refusal, so callers see one kind of failure.
SyncStoredRow SyncApplyDomainWriter::scrubbedClinicalResource(const SyncStoredRow& row, const QString& deletedAt)
{
    try {
        return ClinicalResourceTombstone::scrubbedStorage(row, deletedAt);
    } catch (const FormatError&) {
        refuse("clinical_resource_stored_row_corrupt");
    }
}

// Clears a resource's content in place. It writes a fixed set of columns and leaves the identity
// columns as they are.
void SyncApplyDomainWriter::scrubClinicalResourceRow(Database& tx, const SyncStoredRow& row, const QString& deletedAt)
{
    const SyncStoredRow scrubbed = scrubbedClinicalResource(row, deletedAt);
    QList<SqlValue> args;
    QStringList sets;
    // The names and arguments are built in one loop, which keeps each placeholder in step with its
    // value. A column that `scrubbedStorage` changes but this list omits would not reach the
    // table.
    for (const char* c : {"payload_json", "reference_ids_json", "parent_resource_id", "root_resource_id",
                          "correction_of_id", "supersedes_id", "deleted_at", "extensions_json", "content_hash"}) {
        sets.append(QString::fromLatin1(c) + QStringLiteral(" = ?"));
        args.append(sqlOf(scrubbed.value(QString::fromLatin1(c))));
    }
    // The id and tenant come from the row as read, so a row of another tenant is not touched.
    args.append(sqlOf(row.value(QStringLiteral("id"))));
    args.append(sqlOf(row.value(QStringLiteral("tenant_namespace"))));
    tx.execute(QStringLiteral("UPDATE clinical_resources SET ") + sets.join(QStringLiteral(", "))
                   + QStringLiteral(" WHERE id = ? AND tenant_namespace = ?"),
               args);
}
