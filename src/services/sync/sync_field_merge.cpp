/*
 * Merges concurrent edits of patients and appointments field by field, with a version held for
 * each field. memberFor builds the merge member of an outgoing payload, and claimsOf turns it back
 * into field versions, refusing a malformed one. current loads the stored versions, winning and
 * join compare and combine them with claims, and store writes the outcome. recordConflicts
 * journals values lost to an edit whose device had not seen them, and overwritten reads them back.
 * The source versions written by store name the older events that still supply a field, which
 * isFieldSource and notFieldSourceSql test.
 */
#include "services/sync/sync_field_merge.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "services/compression_engine.h"
#include "services/patient_number.h"
#include "services/sync/sync_apply_refusal.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_payload_contracts.h"
#include "storage/database.h"

#include <QSet>
#include <algorithm>

namespace {

using Type = SyncEntityType;

const QString kVersionsTable = QStringLiteral("sync_field_versions");
const QString kConflictsTable = QStringLiteral("sync_field_conflicts");

[[noreturn]] void invalid() { throw SyncApplyRefusal(QStringLiteral("sync_merge_invalid")); }

// The upsert fields of the type less the id and deleted_at, grouped; a field named in no
// group below is a group of its own.
QList<QStringList> groupFields(Type type, const QList<QStringList>& together)
{
    // Fields already placed by the caller are collected first, so that the loop over the
    // contract's fields cannot put one of them into a second group.
    QSet<QString> grouped;
    for (const QStringList& g : together)
        for (const QString& f : g)
            grouped.insert(f);
    QList<QStringList> out = together;
    const QString id = SyncPayloadContracts::canonicalIdField(type);
    for (const QString& f : SyncPayloadContracts::upsertFieldsFor(type, 3))
        if (f != id && f != QLatin1String("deleted_at") && !grouped.contains(f))
            out.append(QStringList{f});
    // Sorting fixes which field is first in a group, and other methods use that first field to
    // stand for the whole group. It also fixes the joined names that form part of the conflict
    // table's key: date_of_birth and age become "age,date_of_birth".
    for (QStringList& g : out)
        std::sort(g.begin(), g.end());
    return out;
}

// Accepts a version only in the exact spelling that encode produces, and returns nothing for other
// text or a non-string. Versions are also compared as plain text, in isFieldSource and in the SQL
// condition, so two spellings of one version would fail to match there.
std::optional<SyncVersion> readExactVersion(const JsonValue& value)
{
    const QString* text = value.stringPtr();
    if (!text)
        return std::nullopt;
    try {
        SyncVersion v = SyncVersion::parse(*text);
        if (v.encode() != *text)
            return std::nullopt;
        return v;
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

// An absent or null member means an event without merge data and gives a null pointer. A member
// that is not an object, or that has a key besides base and fields, refuses the whole event.
const JsonObject* memberOf(const SyncEventRecord& record)
{
    const JsonValue* m = record.payload().find(SyncFieldMerge::kMember);
    if (!m || m->isNull())
        return nullptr;
    const JsonObject* o = m->objectPtr();
    if (!o)
        invalid();
    for (const auto& [k, v] : *o)
        if (k != QLatin1String("base") && k != QLatin1String("fields"))
            invalid();
    return o;
}

// Turns the map of field to version around into version to field names, leaving out fields at the
// excepted version. With age and sex at v1, allergies at v2 and v2 excepted, the result is v1 with
// the list age, sex. The ordered map and the sorted lists make equal input give equal JSON.
JsonObject encodeVersions(const SyncFieldMerge::Versions& versions, const std::optional<SyncVersion>& except)
{
    std::map<QString, QStringList> byVersion;
    for (const auto& [field, v] : versions)
        if (!except || !(v == *except))
            byVersion[v.encode()].append(field);
    JsonObject out;
    for (auto& [v, fields] : byVersion) {
        std::sort(fields.begin(), fields.end());
        JsonArray a;
        for (const QString& f : fields)
            a.append(f);
        out.insert(v, a);
    }
    return out;
}

// Brings a stored value to comparable text: blobs are decompressed, strings are taken without
// quotes and other JSON is encoded canonically. Null becomes an empty string, so recordOverwritten
// sees no difference between null and empty text.
QString storedText(const SyncStoredValue& value)
{
    if (const QByteArray* b = value.blobPtr())
        return CompressionEngine::decompressText(*b);
    const JsonValue& j = value.json();
    if (j.isNull())
        return QString();
    if (j.isString())
        return j.toString();
    return SyncCanonicalJson::encode(j);
}

}  // namespace

const QString SyncFieldMerge::kMember = QStringLiteral("sync_merge");
const QString& SyncFieldMerge::versionsTable() { return kVersionsTable; }
const QString& SyncFieldMerge::conflictsTable() { return kConflictsTable; }

// Types other than these two have no groups, so their claims are empty and they take no part in
// field merging.
bool SyncFieldMerge::merges(SyncEntityType type) { return type == Type::patient || type == Type::appointment; }

// A group wins or loses as one unit, which keeps dependent values from being mixed: an age cannot
// come from one edit and the date of birth from another. The lists are built once, on the first
// call, and the returned reference stays valid because they are static.
const QList<QStringList>& SyncFieldMerge::groups(SyncEntityType type)
{
    static const QList<QStringList> patient = groupFields(
        Type::patient, {{"profile_photo_path", "profile_photo_content_hash"},
                        {"date_of_birth", "age"},
                        {"allergies", "no_known_drug_allergies"},
                        {"created_at", "created_by_device"},
                        {"retention_profile", "retention_hold"},
                        {"abha_number", "abha_address"}});
    static const QList<QStringList> appointment = groupFields(
        Type::appointment, {{"patient_id", "patient_name", "patient_mobile"},
                            {"appointment_date", "appointment_time"},
                            {"status", "token_number", "called_at", "skipped_at"},
                            {"note_subjective", "note_objective", "note_assessment", "note_plan", "note_author_device",
                             "note_signed_at", "note_signed_by", "note_content_hash"},
                            {"recurrence_rule", "recurrence_group"}});
    static const QList<QStringList> none;
    return type == Type::patient ? patient : type == Type::appointment ? appointment : none;
}

// Assumes that the event sets each mergeable field at its own version, then lowers the fields that
// the member lists under older versions. For an event at v5 that lists age and date_of_birth under
// v3, those two claim v3 and the rest claim v5. Without a member, or without its fields part, all
// of them claim v5.
SyncFieldMerge::Versions SyncFieldMerge::claimsOf(const SyncEventRecord& record)
{
    Versions claims;
    for (const QStringList& g : groups(record.entityType()))
        for (const QString& f : g)
            claims.insert_or_assign(f, record.version());
    const JsonObject* member = memberOf(record);
    if (!member)
        return claims;
    (void)baseOf(record);
    const JsonValue* fields = member->find(QStringLiteral("fields"));
    if (!fields)
        return claims;
    const JsonObject* byVersion = fields->objectPtr();
    if (!byVersion)
        invalid();
    QSet<QString> seen;
    for (const auto& [text, list] : *byVersion) {
        const auto v = readExactVersion(JsonValue(text));
        // A listed version must be strictly older than the event, since fields at the event's own
        // version are left out by the encoder. An empty list is refused as well.
        if (!v || v->compareTo(record.version()) >= 0 || !list.isArray() || list.toArray().isEmpty())
            invalid();
        for (const JsonValue& f : list.toArray()) {
            const QString* name = f.stringPtr();
            // Only a field that already has a claim from the groups is accepted, and only once; a
            // repeat under a second version would make the result depend on reading order.
            if (!name || !claims.count(*name) || seen.contains(*name))
                invalid();
            seen.insert(*name);
            claims.insert_or_assign(*name, *v);
        }
    }
    // A group is at one version: listed whole or not at all.
    for (const QStringList& g : groups(record.entityType()))
        for (const QString& f : g)
            if (!(claims.at(f) == claims.at(g.first())))
                invalid();
    return claims;
}

// The base is the version the edit was made on top of, so it must be strictly older than the event
// itself. A missing base gives nothing, while a base that is present but null or malformed refuses
// the event.
std::optional<SyncVersion> SyncFieldMerge::baseOf(const SyncEventRecord& record)
{
    const JsonObject* member = memberOf(record);
    if (!member)
        return std::nullopt;
    const JsonValue* base = member->find(QStringLiteral("base"));
    if (!base)
        return std::nullopt;
    const auto v = readExactVersion(*base);
    if (!v || v->compareTo(record.version()) >= 0)
        invalid();
    return v;
}

// Decides for each group whether the new payload carries it over or changes it. The claims are
// filled completely even when no member is returned, and they equal what claimsOf reads back from
// an event with this payload, member and version.
std::optional<JsonObject> SyncFieldMerge::memberFor(SyncEntityType type, const std::optional<JsonObject>& previous,
                                                    const JsonObject& payload, const Versions& previousVersions,
                                                    const std::optional<SyncVersion>& base, const SyncVersion& version,
                                                    Versions& claims)
{
    claims.clear();
    for (const QStringList& g : groups(type)) {
        // A group counts as carried over only if there is a previous record and each of its fields
        // has an equal value and the same known version, older than the new one. One failing field
        // moves the whole group to the new version: changing age from 40 to 41 also claims
        // date_of_birth anew.
        bool unchanged = previous.has_value();
        std::optional<SyncVersion> kept;
        for (const QString& f : g) {
            const auto it = previousVersions.find(f);
            if (!unchanged || it == previousVersions.end() || it->second.compareTo(version) >= 0
                || previous->value(f) != payload.value(f)
                || (kept && !(it->second == *kept))) {
                unchanged = false;
                break;
            }
            kept = it->second;
        }
        for (const QString& f : g)
            claims.insert_or_assign(f, unchanged ? *kept : version);
    }
    const JsonObject fields = encodeVersions(claims, version);
    // With no older field and no base there is nothing to tell the receiver, which by default puts
    // each field at the event's version.
    if (fields.isEmpty() && !base)
        return std::nullopt;
    JsonObject member;
    if (base)
        member.insert(QStringLiteral("base"), base->encode());
    if (!fields.isEmpty())
        member.insert(QStringLiteral("fields"), fields);
    return member;
}

// SQLite refuses a trigger on a table that does not exist, so patient_erasure_barriers has to be
// created before this runs.
void SyncFieldMerge::install(Database& db)
{
    db.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS sync_field_versions (entity_type TEXT NOT NULL, entity_id TEXT "
                              "NOT NULL, field_versions TEXT NOT NULL, outside_fields TEXT NOT NULL, source_versions "
                              "TEXT NOT NULL, PRIMARY KEY (entity_type, entity_id))"));
    // The overwritten values are a patient's data: an erasure takes them with the rest.
    db.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS sync_field_conflicts (entity_type TEXT NOT NULL, entity_id "
                              "TEXT NOT NULL, patient_number TEXT NOT NULL, fields TEXT NOT NULL, overwritten_version "
                              "TEXT NOT NULL, overwritten_values TEXT NOT NULL, kept_version TEXT NOT NULL, "
                              "kept_event_id TEXT NOT NULL, kept_values TEXT NOT NULL, recorded_at TEXT NOT NULL, "
                              "PRIMARY KEY (entity_type, entity_id, fields, overwritten_version))"));
    // The barrier's id is matched both as it stands and with a leading P, after trimming and
    // upper-casing, so a barrier for 12 also removes the conflicts of P12.
    db.execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_sync_field_conflicts_erased AFTER INSERT ON "
                              "patient_erasure_barriers BEGIN DELETE FROM sync_field_conflicts WHERE patient_number = "
                              "UPPER(TRIM(NEW.patient_id)) OR patient_number = 'P' || UPPER(TRIM(NEW.patient_id)); END"));
    // An erased record is never sent again: nothing of it stays outside its last event.
    db.execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_sync_field_versions_erased AFTER INSERT ON "
                              "patient_erasure_barriers BEGIN UPDATE sync_field_versions SET outside_fields = '[]', "
                              "source_versions = '[]' WHERE (entity_type = 'patient' AND entity_id IN "
                              "(UPPER(TRIM(NEW.patient_id)), 'P' || UPPER(TRIM(NEW.patient_id)))) OR (entity_type = "
                              "'appointment' AND entity_id IN (SELECT id FROM appointments WHERE UPPER(TRIM(patient_id)) "
                              "IN (UPPER(TRIM(NEW.patient_id)), 'P' || UPPER(TRIM(NEW.patient_id))))); END"));
}

// Reads the version of each field from the entity's row, or derives one version for all fields
// when there is no row. Unreadable data throws instead of taking the derived path, which could
// give fields a wrong age and let the wrong edit win.
SyncFieldMerge::Versions SyncFieldMerge::current(Database& tx, SyncEntityType type, const SyncLogicalIdentity& identity,
                                                 const std::optional<SyncStoredState>& state)
{
    const SqlValue stored = tx.queryValue(
        QStringLiteral("SELECT field_versions FROM sync_field_versions WHERE entity_type = ? AND entity_id = ?"),
        {type.entityType(), identity.canonicalId});
    Versions out;
    if (!stored.isNull()) {
        const JsonReader::Result r = JsonReader::read(stored.toText().toUtf8());
        if (!r.ok() || !r.value.isObject())
            throw StateError(QStringLiteral("sync_field_versions_corrupt"));
        for (const auto& [text, list] : r.value.toObject()) {
            const auto v = readExactVersion(JsonValue(text));
            if (!v || !list.isArray())
                throw StateError(QStringLiteral("sync_field_versions_corrupt"));
            for (const JsonValue& f : list.toArray())
                out.insert_or_assign(f.toString(), *v);
        }
        return out;
    }
    // No row is what store leaves when all fields share the newest upsert's version. That version
    // is the newer of the ledger's and the live state's; a tombstone is not an upsert and does not
    // count. If neither exists, the map stays empty and any incoming field wins.
    std::optional<SyncVersion> newest = SyncApplyLedger::newestKnownUpsert(tx, type, identity);
    if (state && !state->tombstone && (!newest || state->version.compareTo(*newest) > 0))
        newest = state->version;
    if (!newest)
        return out;
    for (const QStringList& g : groups(type))
        for (const QString& f : g)
            out.insert_or_assign(f, *newest);
    return out;
}

// Lists the fields whose current value comes from an event other than the entity's last one. No
// row means that there are none, while unreadable data throws.
QStringList SyncFieldMerge::outsideFields(Database& tx, SyncEntityType type, const QString& canonicalId)
{
    const SqlValue stored = tx.queryValue(
        QStringLiteral("SELECT outside_fields FROM sync_field_versions WHERE entity_type = ? AND entity_id = ?"),
        {type.entityType(), canonicalId});
    QStringList out;
    if (stored.isNull())
        return out;
    const JsonReader::Result r = JsonReader::read(stored.toText().toUtf8());
    if (!r.ok() || !r.value.isArray())
        throw StateError(QStringLiteral("sync_field_versions_corrupt"));
    for (const JsonValue& f : r.value.toArray())
        out.append(f.toString());
    return out;
}

// Keeps a row only when it says more than current could derive by itself. The caller's
// newestUpsert therefore has to be the version that current would find, or deleting the row would
// change the field versions.
void SyncFieldMerge::store(Database& tx, SyncEntityType type, const QString& canonicalId, const Versions& versions,
                           const QStringList& outsideFields, const std::optional<SyncVersion>& newestUpsert)
{
    if (newestUpsert && outsideFields.isEmpty()
        && std::all_of(versions.begin(), versions.end(), [&](const auto& v) { return v.second == *newestUpsert; })) {
        tx.execute(QStringLiteral("DELETE FROM sync_field_versions WHERE entity_type = ? AND entity_id = ?"),
                   {type.entityType(), canonicalId});
        return;
    }
    QStringList fields = outsideFields;
    fields.removeDuplicates();
    std::sort(fields.begin(), fields.end());
    JsonArray outside;
    QStringList sources;
    // An outside field without a known version is dropped, as no source event could be named for
    // it. Fields from one event share a source: age and date_of_birth at v3 with allergies at v4
    // give three outside fields but two sources, v3 and v4.
    for (const QString& f : fields) {
        const auto it = versions.find(f);
        if (it == versions.end())
            continue;
        outside.append(f);
        sources.append(it->second.encode());
    }
    sources.removeDuplicates();
    std::sort(sources.begin(), sources.end());
    JsonArray sourceArray;
    for (const QString& v : sources)
        sourceArray.append(v);
    // The replacement rewrites the whole row, so both lists must be complete on each call and not
    // just hold what changed.
    tx.execute(QStringLiteral("INSERT OR REPLACE INTO sync_field_versions (entity_type, entity_id, field_versions, "
                              "outside_fields, source_versions) VALUES (?, ?, ?, ?, ?)"),
               {type.entityType(), canonicalId, SyncCanonicalJson::encode(encodeVersions(versions, std::nullopt)),
                SyncCanonicalJson::encode(outside), SyncCanonicalJson::encode(sourceArray)});
}

// Ends the need to keep older events for this entity while leaving its field versions in place.
// Rows whose list is already empty are not written again; the comparison relies on an empty list
// being stored as exactly [].
void SyncFieldMerge::clearOutside(Database& tx, SyncEntityType type, const QString& canonicalId)
{
    if (!merges(type))
        return;
    tx.execute(QStringLiteral("UPDATE sync_field_versions SET outside_fields = '[]', source_versions = '[]' WHERE "
                              "entity_type = ? AND entity_id = ? AND outside_fields <> '[]'"),
               {type.entityType(), canonicalId});
}

// Compares for equality and not for age, from the stored side only: a field that the claims lack
// is reported, but a field that only the claims have is not.
QStringList SyncFieldMerge::differing(const Versions& stored, const Versions& claims)
{
    QStringList out;
    for (const auto& [f, v] : stored) {
        const auto it = claims.find(f);
        if (it == claims.end() || !(it->second == v))
            out.append(f);
    }
    return out;
}

// Takes the newer version of each field, so joining the same sets in another order gives the same
// result. With age at v3 and allergies at v5 on one side, and v4 and v2 on the other, the result
// is age at v4 and allergies at v5.
SyncFieldMerge::Versions SyncFieldMerge::join(const Versions& a, const Versions& b)
{
    Versions out = a;
    for (const auto& [f, v] : b) {
        const auto it = out.find(f);
        if (it == out.end() || v.compareTo(it->second) > 0)
            out.insert_or_assign(f, v);
    }
    return out;
}

// Lists the incoming fields that are strictly newer than the stored ones or not stored yet. A tie
// does not win, so the same event applied twice takes nothing the second time. Ask this before
// joining the two sets, because afterwards no incoming field is newer.
QStringList SyncFieldMerge::winning(const Versions& stored, const Versions& incoming)
{
    QStringList out;
    for (const auto& [f, v] : incoming) {
        const auto it = stored.find(f);
        if (it == stored.end() || v.compareTo(it->second) > 0)
            out.append(f);
    }
    return out;
}

// Saves both sides of one group, and only if at least one value differs as text; two devices that
// entered the same value have lost nothing.
void SyncFieldMerge::recordOverwritten(Database& tx, SyncEntityType type, const QString& canonicalId,
                                       const QStringList& group, const SyncStoredRow& overwritten,
                                       const SyncStoredRow& incoming, const SyncVersion& overwrittenVersion,
                                       const SyncEventRecord& kept, const QString& nowIso)
{
    JsonObject before;
    JsonObject after;
    bool differs = false;
    for (const QString& f : group) {
        const QString was = storedText(overwritten.value(f));
        const QString now = storedText(incoming.value(f));
        differs = differs || was != now;
        before.insert(f, was);
        after.insert(f, now);
    }
    if (!differs)
        return;
    // The erasure trigger finds rows by this number, so an appointment's conflict is filed under
    // the patient of the overwritten row.
    const QString patientNumber = type == Type::patient
                                      ? canonicalId
                                      : PatientNumber::canonical(overwritten.value(QStringLiteral("patient_id")).json());
    // The key consists of the entity, the group and the overwritten version. A replayed event, or
    // a later one that overrides the same version, is ignored and the first record stays.
    tx.execute(QStringLiteral("INSERT OR IGNORE INTO sync_field_conflicts (entity_type, entity_id, patient_number, "
                              "fields, overwritten_version, overwritten_values, kept_version, kept_event_id, kept_values, "
                              "recorded_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
               {type.entityType(), canonicalId, patientNumber, group.join(u','), overwrittenVersion.encode(),
                SyncCanonicalJson::encode(before), kept.version().encode(), kept.id(), SyncCanonicalJson::encode(after),
                nowIso});
}

void SyncFieldMerge::recordConflicts(Database& tx, const SyncEventRecord& incoming, const SyncLogicalIdentity& identity,
                                     const Versions& stored, const Versions& claims, const SyncStoredRow& row,
                                     const SyncStoredRow& incomingValues, const QString& nowIso)
{
    // Without a base there is no telling what the sending device had seen, and without a stored
    // row nothing can be lost, so both cases record nothing.
    const std::optional<SyncVersion> base = baseOf(incoming);
    if (!base || row.isEmpty())
        return;
    for (const QStringList& g : groups(incoming.entityType())) {
        if (g.first() == QLatin1String("updated_at"))
            continue;  // every edit's own time
        // The first field speaks for its group. With base v3, stored v4 from another device and an
        // incoming edit at v5, the v4 values are recorded. Stored v3 or older had been seen by the
        // editor, and a group the event merely carries over has a claim below v5, so neither is
        // recorded.
        const auto held = stored.find(g.first());
        const auto claim = claims.find(g.first());
        if (held == stored.end() || claim == claims.end())
            continue;
        // Changed by the incoming edit itself, over a change its device had not seen.
        if (claim->second == incoming.version() && held->second.compareTo(claim->second) < 0
            && held->second.compareTo(*base) > 0 && held->second.sourceDeviceId() != incoming.sourceDeviceId())
            recordOverwritten(tx, incoming.entityType(), identity.canonicalId, g, row, incomingValues, held->second,
                              incoming, nowIso);
    }
}

// Returns the newest conflicts first, or an empty list while the table does not exist yet. The
// limit applies to the rows read, so skipped rows make the result shorter; SQLite takes a negative
// limit as no limit.
QList<SyncFieldOverwrite> SyncFieldMerge::overwritten(Database& db, int limit)
{
    QList<SyncFieldOverwrite> out;
    if (!db.tableExists(kConflictsTable))
        return out;
    // The left join keeps patient conflicts, and those whose appointment row is gone; they simply
    // have no visit date.
    const QList<SqlRow> rows = db.query(
        QStringLiteral("SELECT c.entity_type, c.patient_number, c.fields, c.overwritten_version, c.overwritten_values, "
                       "c.kept_version, c.kept_values, a.appointment_date FROM sync_field_conflicts c LEFT JOIN "
                       "appointments a ON c.entity_type = 'appointment' AND a.id = c.entity_id ORDER BY c.recorded_at "
                       "DESC, c.kept_version DESC LIMIT ?"),
        {qint64(limit)});
    for (const SqlRow& r : rows) {
        SyncFieldOverwrite o;
        o.visit = r.at(0).toText() == QLatin1String("appointment");
        o.chartNumber = r.at(1).toText();
        o.fields = r.at(2).toText().split(u',', Qt::SkipEmptyParts);
        o.visitDate = r.at(7).toText();
        // Values that do not read as a JSON object become an empty object, so the entry itself is
        // still listed.
        const auto read = [](const SqlValue& v) {
            const JsonReader::Result j = JsonReader::read(v.toText().toUtf8());
            return j.ok() && j.value.isObject() ? j.value.toObject() : JsonObject();
        };
        o.overwrittenValues = read(r.at(4));
        o.keptValues = read(r.at(6));
        // Both times come from the versions, not from recorded_at; an entry with a version that
        // does not parse is left out.
        try {
            o.overwrittenMicros = SyncVersion::parse(r.at(3).toText()).physicalMicros();
            o.keptMicros = SyncVersion::parse(r.at(5).toText()).physicalMicros();
        } catch (const FormatError&) {
            continue;
        }
        out.append(std::move(o));
    }
    return out;
}

// The id is brought to its canonical form first, because the rows are keyed by it while an event
// may carry another spelling.
bool SyncFieldMerge::isFieldSource(Database& tx, SyncEntityType type, const QString& entityId, const SyncVersion& version)
{
    if (!merges(type))
        return false;
    return sourceVersionTexts(tx, type, SyncApplyLedger::logicalIdentity(type, entityId).canonicalId)
        .contains(version.encode());
}

QStringList SyncFieldMerge::sourceVersionTexts(Database& tx, SyncEntityType type, const QString& canonicalId)
{
    const SqlValue stored = tx.queryValue(
        QStringLiteral("SELECT source_versions FROM sync_field_versions WHERE entity_type = ? AND entity_id = ?"),
        {type.entityType(), canonicalId});
    QStringList out;
    if (stored.isNull())
        return out;
    const JsonReader::Result r = JsonReader::read(stored.toText().toUtf8());
    if (r.ok() && r.value.isArray())
        for (const JsonValue& v : r.value.toArray())
            out.append(v.toString());
    return out;
}

// Gives a condition for a statement on drive_outbox, which must be in scope under that name. The
// quotes on both sides keep one version from matching inside a longer one, and the added P finds
// rows whose outbox id lacks the prefix. Actions other than upsert pass the condition.
QString SyncFieldMerge::notFieldSourceSql()
{
    // The source versions are a canonical JSON array of texts: a version appears quoted, exactly.
    return QStringLiteral("NOT (drive_outbox.action = 'upsert' AND EXISTS (SELECT 1 FROM sync_field_versions f WHERE "
                          "f.entity_type = drive_outbox.entity_type AND f.entity_id IN (drive_outbox.entity_id, 'P' || "
                          "drive_outbox.entity_id) AND instr(f.source_versions, '\"' || drive_outbox.version || '\"') > "
                          "0))");
}

// Gives the payload as a plain record, without the merge member. Text that has no member is
// returned unchanged, not encoded again; text that is not a JSON object gives a null string.
QString SyncFieldMerge::recordTextOf(const QString& payloadText)
{
    const JsonReader::Result r = JsonReader::read(payloadText.toUtf8());
    if (!r.ok() || !r.value.isObject())
        return QString();
    if (!r.value.toObject().contains(kMember))
        return payloadText;
    JsonObject record = r.value.toObject();
    record.remove(kMember);
    return SyncCanonicalJson::encode(JsonValue(record));
}
