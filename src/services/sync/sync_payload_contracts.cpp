/*
 * Converts rows of the synced entity types to wire payloads and back, and throws on whatever
 * breaks the field contract of the schema version. Encoding checks the row's field names and its
 * media reference, then converts field by field; decoding looks up the fields, checks that the
 * required ones are there, converts them and checks the media reference last. Both directions take
 * their field lists from the same functions, so a change to a list alters what is sent, what is
 * accepted and what counts as missing. No state is shared beyond constant lists built on first
 * use.
 */
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/patient_phone_invalid.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/json_writer.h"
#include "runtime/text_utils.h"
#include "services/compression_engine.h"
#include "services/phone_identity.h"
#include "services/storage_path_manager.h"
#include "services/sync/messaging_send_log_codec.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_payload_dependencies.h"
#include "services/sync/sync_untrusted_json_text.h"
#include "utils/clinic_form_utils.h"

#include <QSet>
#include <algorithm>
#include <vector>

namespace {
using Type = SyncEntityType;

// Being noreturn, both overloads may stand as the last statement of a function that returns a
// value, as in logicalServices and requireText.
[[noreturn]] void fail(const QString& message) { throw FormatError(message); }
[[noreturn]] void fail(const char* message) { throw FormatError(QString::fromLatin1(message)); }

QStringList names(std::initializer_list<const char*> list)
{
    QStringList out;
    out.reserve(qsizetype(list.size()));
    for (const char* n : list)
        out << QString::fromLatin1(n);
    return out;
}

// A new name that is not also put into addedInVersion3 joins the version 2 list, and decode then
// requires it of version 2 and version 3 payloads alike.
const QStringList& patientFields()
{
    static const QStringList f = names({
        "patient_number", "patient_name", "mobile_number", "contact_number", "email_address", "secondary_mobile",
        "gender", "address", "locality", "city", "pincode", "national_id", "allergies", "no_known_drug_allergies",
        "retention_profile", "retention_hold", "abha_number", "abha_address", "date_of_birth", "age",
        "anniversary_date", "blood_group", "remarks", "diagnosis", "medical_history", "referred_by", "groups",
        "patient_notes", "profile_photo_path", "profile_photo_content_hash", "created_at", "updated_at",
        "created_by_device", "deleted_at",
    });
    return f;
}

// Bills, ratings and message logs have no list of later additions, so their fields are the same in
// each version. A name added here is at once required when a version 2 or 3 payload is decoded and
// when a row is encoded at those versions.
const QStringList& billFields()
{
    static const QStringList f = names({
        "id", "patientId", "patientName", "patientPhone", "patientAge", "patientGender", "amount", "description",
        "date", "status", "createdBy", "paymentMode", "type", "isSeen", "invoiceNo", "transactionId",
        "consultingDoctor", "referredBy", "services", "updated_at", "deleted_at",
    });
    return f;
}

const QStringList& appointmentFields()
{
    static const QStringList f = names({
        "id", "patient_id", "patient_name", "patient_mobile", "appointment_date", "appointment_time", "status",
        "notes", "note_subjective", "note_objective", "note_assessment", "note_plan", "note_author_device",
        "note_signed_at", "note_signed_by", "note_content_hash", "note_addenda", "token_number", "called_at",
        "skipped_at", "consultation_mode", "recurrence_rule", "recurrence_group", "created_at", "updated_at",
        "deleted_at",
    });
    return f;
}

const QStringList& documentFields()
{
    static const QStringList f = names({
        "id", "patient_id", "file_path", "media_content_hash", "file_name", "doc_type", "file_content",
        "created_at", "updated_at", "search_tags", "deleted_at",
    });
    return f;
}

const QStringList& ratingFields()
{
    static const QStringList f =
        names({"patient_id", "patient_name", "patient_phone", "rating", "rated_at", "updated_at", "deleted_at"});
    return f;
}

const QStringList& messageLogFields()
{
    static const QStringList f = names(
        {"sync_id", "target_id", "message_type", "message_text", "status", "sent_at", "updated_at", "deleted_at"});
    return f;
}

const QStringList& clinicalResourceFields()
{
    static const QStringList f = names({
        "id", "tenant_namespace", "module_id", "schema_name", "schema_version", "scope_type", "scope_id",
        "patient_id", "parent_resource_id", "root_resource_id", "event_kind", "payload_json", "extensions_json",
        "content_hash", "created_at", "recorded_at", "actor_user_id", "actor_device_id", "correction_of_id",
        "supersedes_id", "reference_ids_json", "deleted_at",
    });
    return f;
}

// Fields that versions 1 and 2 do not have.
const QSet<QString>& addedInVersion3(Type type)
{
    // Each set serves two ends: upsertFieldsFor subtracts it to get the version 2 list, and since
    // decode requires only that list, these fields stay optional in version 3. A version 3 patient
    // without allergies is accepted, and the decoded row simply has no such field.
    static const QSet<QString> patient = [] {
        const QStringList l = names({"allergies", "profile_photo_content_hash", "no_known_drug_allergies",
                                     "abha_number", "abha_address", "retention_profile", "retention_hold"});
        return QSet<QString>(l.begin(), l.end());
    }();
    static const QSet<QString> appointment = [] {
        const QStringList l = names({"appointment_time", "status", "note_subjective", "note_objective",
                                     "note_assessment", "note_plan", "note_content_hash", "note_author_device",
                                     "note_signed_at", "note_signed_by", "note_addenda", "token_number",
                                     "called_at", "skipped_at", "consultation_mode", "recurrence_rule",
                                     "recurrence_group"});
        return QSet<QString>(l.begin(), l.end());
    }();
    static const QSet<QString> document = {QStringLiteral("media_content_hash")};
    static const QSet<QString> none;
    switch (type) {
    case Type::patient:
        return patient;
    case Type::appointment:
        return appointment;
    case Type::document:
        return document;
    default:
        return none;
    }
}

[[noreturn]] void unsupportedVersion(std::int64_t version)
{
    fail(QStringLiteral("Unsupported sync schema version ") + QString::number(version) + u'.');
}

// Clinical resources and erasure barriers exist only from version 3.
void requireTypeAtVersion(Type type, std::int64_t version)
{
    if (version >= 3)
        return;
    if (type == Type::clinicalResource)
        fail("Clinical-resource payloads require sync schema version 3 or later.");
    if (type == Type::patientErasureBarrier)
        fail("Patient-erasure barriers require sync schema version 3 or later.");
}

QString bracketList(QStringList items)
{
    // Keys from keyDifference arrive in the order of a hash set, which can differ between runs;
    // sorting gives the same message for the same difference.
    std::sort(items.begin(), items.end(), [](const QString& a, const QString& b) { return TextUtils::lessUtf16(a, b); });
    return u'[' + items.join(QStringLiteral(", ")) + u']';
}

// "missing=[...] unknown=[...]" of a key set against the expected one.
// True when two lists of distinct keys hold the same keys: the usual case of every payload and
// row, decided by sorting views of them instead of building two hash sets.
bool sameDistinctKeys(const QStringList& a, const QStringList& b)
{
    if (a.size() != b.size())
        return false;
    std::vector<QStringView> x(a.begin(), a.end());
    std::vector<QStringView> y(b.begin(), b.end());
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    // A repeated key makes the answer false even for equal lists: [a, a] against [a, a] is left to
    // the set comparison in keyDifference.
    return x == y && std::adjacent_find(x.begin(), x.end()) == x.end();
}

QString keyDifference(const QStringList& expected, const QStringList& given)
{
    // The result is empty when both lists hold the same keys. For expected [id, key] and given
    // [id, name] it is "missing=[key] unknown=[name]".
    if (sameDistinctKeys(expected, given))
        return QString();
    const QSet<QString> expectedSet(expected.begin(), expected.end());
    const QSet<QString> givenSet(given.begin(), given.end());
    QStringList missing, unknown;
    for (const QString& k : expectedSet) {
        if (!givenSet.contains(k))
            missing << k;
    }
    for (const QString& k : givenSet) {
        if (!expectedSet.contains(k))
            unknown << k;
    }
    if (missing.isEmpty() && unknown.isEmpty())
        return QString();
    return QStringLiteral("missing=") + bracketList(missing) + QStringLiteral(" unknown=") + bracketList(unknown);
}

void requireExactFields(Type type, const QStringList& expected, const QStringList& given)
{
    const QString difference = keyDifference(expected, given);
    if (!difference.isEmpty())
        fail(QStringLiteral("Invalid ") + type.entityType() + QStringLiteral(" v2 fields; ") + difference + u'.');
}

// The other spelling of a field name that version-1 payloads may use: lowerCamel for
// a snake_case name, snake_case for a name without "_". Empty when it is the same.
QString aliasOf(const QString& field)
{
    // Examples: file_path gives filePath, note_signed_at gives noteSignedAt, patientId gives
    // patient_id, and status gives an empty text because neither branch changes it.
    QString alias;
    alias.reserve(field.size() + 4);
    if (field.contains(u'_')) {
        const QStringList parts = field.split(u'_');
        alias = parts.front();
        for (qsizetype i = 1; i < parts.size(); ++i) {
            const QString& part = parts[i];
            if (!part.isEmpty())
                alias += part.front().toUpper() + part.sliced(1);
        }
    } else {
        for (qsizetype i = 0; i < field.size(); ++i) {
            const QChar c = field[i];
            const bool upper = c.unicode() >= u'A' && c.unicode() <= u'Z';
            // An underscore goes only between a small letter or digit and the capital that
            // follows, so a run of capitals is split once at its start and the rest is kept: abCDe
            // gives ab_cDe.
            if (upper && i > 0) {
                const char16_t prev = field[i - 1].unicode();
                if ((prev >= u'a' && prev <= u'z') || (prev >= u'0' && prev <= u'9')) {
                    alias += u'_';
                    alias += QChar(c.unicode() + (u'a' - u'A'));
                    continue;
                }
            }
            alias += c;
        }
    }
    return alias == field ? QString() : alias;
}

template <typename Map>
auto readField(const Map& map, const QString& field, std::int64_t version) -> decltype(map.find(field))
{
    // The name as listed wins over its alias when a version 1 map holds both. The result points
    // into the map, so it must not outlive it. A null pointer means that the field is absent,
    // which callers keep apart from a field that is present with a null value.
    if (const auto* value = map.find(field))
        return value;
    if (version == 1) {
        const QString alias = aliasOf(field);
        if (!alias.isEmpty())
            return map.find(alias);
    }
    return nullptr;
}

bool isPatientPhone(Type type, const QString& field)
{
    return type == Type::patient
        && (field == u"mobile_number" || field == u"contact_number" || field == u"secondary_mobile");
}

bool isCompressedPatientText(Type type, const QString& field)
{
    // Compared one by one: every payload field passes here, and a length mismatch
    // ends each comparison at once, which is cheaper than hashing the name.
    static constexpr QLatin1StringView kFields[] = {
        QLatin1StringView("email_address"), QLatin1StringView("address"),         QLatin1StringView("remarks"),
        QLatin1StringView("diagnosis"),     QLatin1StringView("medical_history"), QLatin1StringView("referred_by"),
        QLatin1StringView("groups"),        QLatin1StringView("patient_notes"),
    };
    if (type != Type::patient)
        return false;
    return std::any_of(std::begin(kFields), std::end(kFields), [&](QLatin1StringView f) { return field == f; });
}

bool isAge(Type type, const QString& field)
{
    return (type == Type::patient && field == u"age") || (type == Type::bill && field == u"patientAge");
}

bool isServices(Type type, const QString& field) { return type == Type::bill && field == u"services"; }

// True for empty text as well; canonicalAge has already dealt with that case before it asks.
bool isAsciiDigits(QStringView s)
{
    return std::all_of(s.begin(), s.end(), [](QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; });
}

bool isLowerHex64(const JsonValue& value)
{
    const QString* s = value.stringPtr();
    return s && s->size() == 64 && ByteCodecs::isLowerHex(*s);
}

JsonValue normalizeStoredNationalId(const JsonValue& value)
{
    const std::optional<QString> stored = ClinicFormUtils::normalizeStoredNationalId(value);
    return stored ? JsonValue(*stored) : JsonValue();
}

// A media content hash names a file by path: the hash must be well formed and the
// path must stay inside the clinic's media, never a database file or the sentinel.
void validateMediaHash(Type type, const SyncStoredRow& row)
{
    QString pathField, hashField;
    if (type == Type::patient) {
        pathField = QStringLiteral("profile_photo_path");
        hashField = QStringLiteral("profile_photo_content_hash");
    } else if (type == Type::document) {
        pathField = QStringLiteral("file_path");
        hashField = QStringLiteral("media_content_hash");
    } else {
        return;
    }
    const SyncStoredValue* hash = row.find(hashField);
    // An absent hash and a null one mean the same: no media version is named, so there is no pair
    // to check.
    if (!hash || hash->isNull())
        return;
    const SyncStoredValue* path = row.find(pathField);
    const QString* pathText = path ? path->json().stringPtr() : nullptr;
    // The tests run in this order because the path checks read through pathText, which is null for
    // a missing or non-text path. All failures give one code, so the caller cannot tell which part
    // was wrong.
    if (hash->isBlob() || !isLowerHex64(hash->json()) || !pathText || !StoragePathManager::isPathSafe(*pathText)
        || StoragePathManager::isTextPayloadSentinel(*pathText)
        || StoragePathManager::isProtectedApplicationPath(*pathText))
        fail("media_version_reference_invalid");
}

// Bill services as a logical map: blank text is an empty map, other text is JSON.
// The text may come from a peer (version-1 payloads), so it passes the wire
// preflight before it is read.
JsonObject logicalServices(const JsonValue& value)
{
    if (const JsonObject* map = value.objectPtr())
        return *map;
    const QString* text = value.stringPtr();
    if (!text)
        fail("services must be a logical map.");
    // Null does not get here, as encodeValue and decodeValue return before it. Blank text and "{}"
    // both give an empty map, while "[]" parses but is refused for not being an object.
    if (TextUtils::trim(*text).isEmpty())
        return JsonObject();
    const std::optional<JsonValue> parsed = SyncUntrustedJsonText::read(*text);
    if (!parsed)
        fail("services must contain a JSON object.");
    if (const JsonObject* map = parsed->objectPtr())
        return *map;
    fail("services must be a logical map.");
}

QString requireText(const JsonValue& value, const char* code)
{
    if (const QString* s = value.stringPtr())
        return *s;
    fail(code);
}

QString canonicalPhone(const SyncStoredValue& value)
{
    const QString* text = value.isBlob() ? nullptr : value.json().stringPtr();
    if (!text)
        throw PatientPhoneInvalid();
    const QString canonical = PhoneIdentity::canonical(*text);
    // Blank text is a legal way to say that there is no number and gives the empty canonical form.
    // Text that is not blank but has no canonical form is refused, so it cannot turn into an empty
    // number unnoticed.
    if (!canonical.isEmpty() || TextUtils::trim(*text).isEmpty())
        return canonical;
    throw PatientPhoneInvalid();
}

// Row value to payload value.
JsonValue encodeValue(Type type, const QString& field, const SyncStoredValue& value)
{
    // Null is settled before the field rules, so each field may be null, phones and ages included.
    if (value.isNull())
        return JsonValue();
    if (isPatientPhone(type, field))
        return canonicalPhone(value);
    if (type == Type::patient && field == u"national_id")
        return normalizeStoredNationalId(value.json()); // a blob is neither text nor null
    if (isAge(type, field))
        return SyncPayloadContracts::canonicalAge(value);
    if (isCompressedPatientText(type, field)) {
        // Text is taken as already plain. Otherwise the bytes come from a blob or from a JSON list
        // of integers 0 to 255; [72, 256] is refused at its second item, since the cast to char
        // would fold 256 to 0.
        if (value.json().isString())
            return value.json();
        QByteArray bytes;
        if (const QByteArray* blob = value.blobPtr()) {
            bytes = *blob;
        } else if (const JsonArray* list = value.json().arrayPtr()) {
            for (const JsonValue& b : *list) {
                if (!b.isInteger() || b.toInteger() < 0 || b.toInteger() > 255)
                    fail(field + QStringLiteral(" must be text or a compressed BLOB."));
                bytes.append(char(b.toInteger()));
            }
        } else {
            fail(field + QStringLiteral(" must be text or a compressed BLOB."));
        }
        // Strict: a damaged blob must never go out as an empty text that would
        // overwrite the good copy on every other device.
        return CompressionEngine::decompressTextStrict(bytes);
    }
    if (isServices(type, field)) {
        if (value.isBlob())
            fail("services must be a logical map.");
        return logicalServices(value.json());
    }
    if (value.isBlob())
        fail("Unsupported canonical JSON value ByteArray.");
    return value.json();
}

// Payload value to stored value. Without `storedValuesWanted` a compressed text is
// checked but not compressed (the result is then only inspected for refusals).
SyncStoredValue decodeValue(Type type, const QString& field, const JsonValue& value, std::int64_t version,
                            bool storedValuesWanted)
{
    if (value.isNull())
        return SyncStoredValue();
    if (isPatientPhone(type, field))
        return canonicalPhone(value);
    if (type == Type::patient && field == u"national_id")
        return normalizeStoredNationalId(value);
    if (isAge(type, field)) {
        // Only version 1 may send an age as text, so "042" is read as 42 there and refused from
        // version 2 on. Integers still go through canonicalAge, which refuses negative ones.
        if (version == 1 || value.isInteger())
            return SyncPayloadContracts::canonicalAge(value);
        fail(field + QStringLiteral(" must be a canonical integer or null."));
    }
    if (isCompressedPatientText(type, field)) {
        const QString* text = value.stringPtr();
        if (!text)
            fail(field + QStringLiteral(" must be logical text."));
        // The uncompressed text returned for a mere check is of another kind than what storage
        // holds, so a row decoded without storedValuesWanted must not be written.
        return storedValuesWanted ? SyncStoredValue::blob(CompressionEngine::compressText(*text)) : value;
    }
    if (isServices(type, field)) {
        // The parsed map is thrown away: the call is there for its refusals, and version 1 text is
        // stored just as it came. From a logical map the text is written anew.
        if (version == 1 && value.isString()) {
            logicalServices(value);
            return value;
        }
        if (!value.isObject())
            fail("services must be a logical map.");
        return QString::fromUtf8(JsonWriter::write(value));
    }
    return value;
}

// The two shared settings whose values have one canonical text.
JsonValue canonicalSettingValue(const JsonValue& key, const JsonValue& value)
{
    const QString* name = key.stringPtr();
    if (!name)
        return value;
    // Encoding and decoding both come through here, so the two settings have the same form on the
    // wire and in the decoded row. A value that is not text is refused with the setting's own
    // code.
    if (*name == u"messaging_opt_out_v1")
        return SyncPayloadDependencies::canonicalizeOptOut(requireText(value, "messaging_opt_out_value_invalid"));
    if (*name == u"messaging_send_log_v1")
        return MessagingSendLogCodec::canonicalize(requireText(value, "messaging_send_log_value_invalid"));
    return value;
}

QString mediaHashFieldFor(Type type)
{
    // An empty result means that the type has no media reference, and callers test for that before
    // using a name. mediaPathFieldFor must answer for the same types, since decode uses the two
    // together.
    if (type == Type::patient)
        return QStringLiteral("profile_photo_content_hash");
    if (type == Type::document)
        return QStringLiteral("media_content_hash");
    return QString();
}

QString mediaPathFieldFor(Type type)
{
    if (type == Type::patient)
        return QStringLiteral("profile_photo_path");
    if (type == Type::document)
        return QStringLiteral("file_path");
    return QString();
}
} // namespace

QStringList SyncPayloadContracts::upsertFieldsFor(SyncEntityType type, std::int64_t schemaVersion)
{
    if (type == Type::batchManifest)
        fail("Batch manifests have no legacy domain payload contract.");
    // There is no upper limit here: a version above 3 gets the version 3 lists. encodeUpsert sets
    // its own limit, and decode asks for versions 3 and 2 whatever the payload's own version is.
    if (schemaVersion < 1)
        unsupportedVersion(schemaVersion);
    requireTypeAtVersion(type, schemaVersion);
    switch (type) {
    case Type::patientErasureBarrier: {
        static const QStringList f = names({"patient_id", "erased_at"});
        return f;
    }
    case Type::sharedSetting: {
        static const QStringList f = names({"key", "value"});
        return f;
    }
    case Type::bill:
        return billFields();
    case Type::rating:
        return ratingFields();
    case Type::messageLog:
        return messageLogFields();
    case Type::clinicalResource:
        return clinicalResourceFields();
    default:
        break;
    }
    const QStringList& all = type == Type::patient ? patientFields()
        : type == Type::appointment               ? appointmentFields()
                                                  : documentFields();
    if (schemaVersion >= 3)
        return all;
    // Built once per type: the version-3 set less the fields added in 3.
    static const auto older = [](Type t, const QStringList& fields) {
        // Names are dropped one at a time, so the shorter list keeps the order of the full one, as
        // the side-by-side walk in decode needs.
        const QSet<QString>& added = addedInVersion3(t);
        QStringList out;
        for (const QString& f : fields) {
            if (!added.contains(f))
                out << f;
        }
        return out;
    };
    static const QStringList patientV2 = older(Type::patient, patientFields());
    static const QStringList appointmentV2 = older(Type::appointment, appointmentFields());
    static const QStringList documentV2 = older(Type::document, documentFields());
    return type == Type::patient ? patientV2 : type == Type::appointment ? appointmentV2 : documentV2;
}

QString SyncPayloadContracts::canonicalIdField(SyncEntityType type)
{
    // In a delete payload this field holds the entity ID, and except for clinical resources it is
    // the only field there beside deleted_at.
    switch (type) {
    case Type::patient:
        return QStringLiteral("patient_number");
    case Type::rating:
    case Type::patientErasureBarrier:
        return QStringLiteral("patient_id");
    case Type::messageLog:
        return QStringLiteral("sync_id");
    case Type::sharedSetting:
        return QStringLiteral("key");
    case Type::batchManifest:
        fail("Batch manifests have no legacy domain ID field.");
    default:
        return QStringLiteral("id");
    }
}

QStringList SyncPayloadContracts::localOnlyFieldsFor(SyncEntityType type)
{
    // encodeUpsert leaves these names out of its exact check, and as no field list of the type
    // holds them they do not reach a payload. decode drops them from clinical resources instead of
    // keeping them as extensions.
    static const QStringList common = names({"display_number", "national_id_needs_replacement"});
    static const QStringList clinicalResource = common + names({"updated_at"});
    return type == Type::clinicalResource ? clinicalResource : common;
}

const QStringList& SyncPayloadContracts::clinicalResourceDeleteIdentityFields()
{
    static const QStringList f = names({
        "id", "tenant_namespace", "module_id", "schema_name", "schema_version", "scope_type", "scope_id",
        "patient_id", "event_kind", "created_at", "recorded_at", "actor_user_id", "actor_device_id",
    });
    return f;
}

const QStringList& SyncPayloadContracts::coreEnvelopeNames()
{
    // payload and reference_ids stand here where the field list has payload_json and
    // reference_ids_json. decode uses the names to refuse an extra member that could pass for part
    // of the envelope: one called payload fails instead of being kept as an extension.
    static const QStringList f = names({
        "id", "tenant_namespace", "module_id", "schema_name", "schema_version", "scope_type", "scope_id",
        "patient_id", "parent_resource_id", "root_resource_id", "event_kind", "payload", "created_at",
        "recorded_at", "actor_user_id", "actor_device_id", "correction_of_id", "supersedes_id", "reference_ids",
        "deleted_at",
    });
    return f;
}

JsonValue SyncPayloadContracts::canonicalAge(const SyncStoredValue& value)
{
    static const QString kInvalid = QStringLiteral("Age must be a nonnegative decimal integer or null.");
    if (value.isNull())
        return JsonValue();
    if (value.isBlob())
        fail(kInvalid);
    const JsonValue& json = value.json();
    if (json.isInteger()) {
        if (json.toInteger() < 0)
            fail(kInvalid);
        return json;
    }
    const QString* raw = json.stringPtr();
    if (!raw)
        fail(kInvalid);
    const QString text = TextUtils::trim(*raw);
    if (text.isEmpty())
        return JsonValue();
    if (!isAsciiDigits(text))
        fail(kInvalid);
    // Zeros are dropped up to the last digit, so "007" gives 7 and "000" keeps one 0. This comes
    // before the length test, which would otherwise refuse a small number with many zeros in
    // front.
    qsizetype start = 0;
    while (start + 1 < text.size() && text[start] == u'0')
        ++start;
    const QStringView digits = QStringView(text).sliced(start);
    // At 19 digits the text comparison agrees with the numeric one because both sides have the
    // same length: 9223372036854775807 passes and 9223372036854775808 does not. After this test
    // the conversion below cannot overflow.
    if (digits.size() > 19 || (digits.size() == 19 && digits > u"9223372036854775807"))
        fail("Age is outside the signed-64-bit range.");
    return qint64(digits.toLongLong());
}

JsonObject SyncPayloadContracts::encodeUpsert(SyncEntityType type, const SyncStoredRow& row, std::int64_t schemaVersion)
{
    if (schemaVersion < 1 || schemaVersion > 3)
        unsupportedVersion(schemaVersion);
    const QStringList fields = upsertFieldsFor(type, schemaVersion);
    // The row with the fields it may lack, copied only when one is lacking.
    std::optional<SyncStoredRow> amended;
    if (schemaVersion >= 2) {
        const QString hashField = mediaHashFieldFor(type);
        // Only the version 3 list has the hash, so adding it to a version 2 row would make the
        // exact check fail. The null says that no hash is known.
        if (schemaVersion == 3 && !hashField.isEmpty() && !row.contains(hashField))
            amended.emplace(row).insert(hashField, SyncStoredValue());
        // Works on the amended copy if there is one, since a fresh copy of the row would lose the
        // earlier insert. Missing extensions become an empty map.
        if (type == Type::clinicalResource && !(amended ? *amended : row).contains(QStringLiteral("extensions_json")))
            (amended ? *amended : amended.emplace(row)).insert(QStringLiteral("extensions_json"), QStringLiteral("{}"));
    }
    const SyncStoredRow& working = amended ? *amended : row;
    if (schemaVersion >= 2) {
        // From version 2 on, a row must hold exactly the listed fields. A patient row with
        // allergies is refused at version 2 with "unknown=[allergies]", not cut down, so the
        // caller has to match the columns to the version.
        const QStringList localOnly = localOnlyFieldsFor(type);
        QStringList given;
        given.reserve(working.size());
        for (const auto& member : working.members()) {
            if (!localOnly.contains(member.first))
                given << member.first;
        }
        requireExactFields(type, fields, given);
    }
    validateMediaHash(type, working);
    JsonObject payload;
    for (const QString& field : fields) {
        // After the check above a field can be lacking only in version 1, where it is left out.
        // The payload uses the listed name even when the row used the alias.
        if (const SyncStoredValue* value = readField(working, field, schemaVersion))
            payload.insert(field, encodeValue(type, field, *value));
    }
    // Runs after the loop because the rule for the value depends on the key, which encodeValue
    // does not see.
    if (type == Type::sharedSetting && payload.contains(QStringLiteral("value")))
        payload.insert(QStringLiteral("value"),
                       canonicalSettingValue(payload.value(QStringLiteral("key")), payload.value(QStringLiteral("value"))));
    return payload;
}

JsonObject SyncPayloadContracts::encodeDelete(const QString& deletedAt, const QString& entityId, SyncEntityType type,
                                              const std::optional<SyncStoredRow>& clinicalResourceIdentity,
                                              std::int64_t schemaVersion)
{
    if (schemaVersion < 1 || schemaVersion > 3)
        unsupportedVersion(schemaVersion);
    requireTypeAtVersion(type, schemaVersion);
    if (type == Type::patientErasureBarrier)
        fail("Patient-erasure barriers cannot be deleted.");
    if (type == Type::sharedSetting && entityId == u"dental_module_manifest_v2")
        fail("Signed dental-module manifests are disabled by a later receipt.");
    // decode refuses the same delete when it arrives in a payload, so the rule holds for sending
    // and receiving.
    if (type == Type::sharedSetting && entityId == u"messaging_opt_out_v1")
        fail("Messaging opt-outs cannot be deleted; remove one number at a time.");
    if (TextUtils::trim(entityId).isEmpty() || TextUtils::trim(deletedAt).isEmpty())
        fail("Delete payload requires a canonical ID and deleted_at.");
    JsonObject payload;
    if (type != Type::clinicalResource) {
        payload.insert(canonicalIdField(type), entityId);
        payload.insert(QStringLiteral("deleted_at"), deletedAt);
        return payload;
    }
    if (!clinicalResourceIdentity)
        fail("Clinical-resource delete requires immutable envelope identity.");
    // A first pass makes sure that all fields exist, so the second can take each by name. A null
    // value passes, as only absence is refused here.
    for (const QString& field : clinicalResourceDeleteIdentityFields()) {
        if (!clinicalResourceIdentity->contains(field))
            fail("Clinical-resource delete identity is incomplete.");
    }
    for (const QString& field : clinicalResourceDeleteIdentityFields())
        payload.insert(field, encodeValue(type, field, clinicalResourceIdentity->value(field)));
    // The row passed in must be the one being deleted; without this test the payload could name
    // one resource and carry the envelope of another.
    if (payload.value(QStringLiteral("id")) != JsonValue(entityId))
        fail("Clinical-resource delete identity does not match its entity ID.");
    payload.insert(QStringLiteral("deleted_at"), deletedAt);
    return payload;
}

SyncStoredRow SyncPayloadContracts::decodeForStorage(SyncAction action, SyncEntityType type, const JsonObject& payload,
                                                     std::int64_t schemaVersion)
{
    return decode(action, type, payload, schemaVersion, true);
}

void SyncPayloadContracts::checkForStorage(SyncAction action, SyncEntityType type, const JsonObject& payload,
                                           std::int64_t schemaVersion)
{
    // The row is dropped and only the exceptions count. The path is that of decodeForStorage apart
    // from compressing texts, so the two agree on what the contract refuses.
    decode(action, type, payload, schemaVersion, false);
}

SyncStoredRow SyncPayloadContracts::decode(SyncAction action, SyncEntityType type, const JsonObject& payload,
                                           std::int64_t schemaVersion, bool storedValuesWanted)
{
    if (schemaVersion < 1)
        unsupportedVersion(schemaVersion);
    requireTypeAtVersion(type, schemaVersion);
    if (type == Type::patientErasureBarrier && action == SyncAction::delete_)
        fail("Patient-erasure barriers are upsert-only.");
    const bool isDelete = action == SyncAction::delete_;

    QStringList toRead;
    QStringList required;
    if (isDelete) {
        toRead = type == Type::clinicalResource ? clinicalResourceDeleteIdentityFields()
                                                : QStringList{canonicalIdField(type)};
        toRead << QStringLiteral("deleted_at");
        required = toRead;
    } else {
        // Lookup uses the version 3 list whatever the payload's version, while presence is
        // demanded of fewer names: the version 2 list for most types, all but the extensions for
        // clinical resources, and the full list for barriers.
        toRead = upsertFieldsFor(type, 3);
        if (type == Type::clinicalResource) {
            required = toRead;
            required.removeAll(QStringLiteral("extensions_json"));
        } else if (type == Type::patientErasureBarrier) {
            required = toRead;
        } else {
            required = upsertFieldsFor(type, 2);
        }
    }

    // Each field is looked up once; the required ones are among them.
    std::vector<const JsonValue*> found;
    found.reserve(size_t(toRead.size()));
    for (const QString& field : toRead)
        found.push_back(readField(payload, field, schemaVersion));
    // Version 2 must match exactly, unknown names included. Later versions are checked for missing
    // names only: unknown ones are ignored, or for clinical resources gathered as extensions
    // below. Version 1 is not checked here, and its absent fields are left out of the row.
    if (schemaVersion == 2) {
        requireExactFields(type, required, payload.keys());
    } else if (schemaVersion >= 3) {
        QStringList missing;
        // Required names come in the order of toRead, so one pass is enough. For a document, r
        // waits at file_name while i passes media_content_hash, which is optional. A required list
        // in another order would end the walk early and hide missing fields.
        for (qsizetype i = 0, r = 0; i < toRead.size() && r < required.size(); ++i) {
            if (toRead[i] != required[r])
                continue;
            if (!found[size_t(i)])
                missing << required[r];
            ++r;
        }
        if (!missing.isEmpty())
            fail(QStringLiteral("Invalid ") + type.entityType() + QStringLiteral(" v") + QString::number(schemaVersion)
                 + QStringLiteral(" payload; missing=") + bracketList(missing) + u'.');
    }

    SyncStoredRow result;
    for (qsizetype i = 0; i < toRead.size(); ++i) {
        const JsonValue* value = found[size_t(i)];
        if (!value)
            continue;
        const QString& field = toRead[i];
        // Delete values are taken as sent, since no ID or identity field has a conversion rule in
        // decodeValue.
        result.insert(field, isDelete ? SyncStoredValue(*value)
                                      : decodeValue(type, field, *value, schemaVersion, storedValuesWanted));
    }

    if (type == Type::clinicalResource && !isDelete) {
        const QString extensionsField = QStringLiteral("extensions_json");
        // Two sources meet here: the extensions_json text and the payload's unlisted top-level
        // members. If both hold the same name the payload is refused, as one value would have to
        // hide the other.
        JsonObject extensions;
        const SyncStoredValue& stored = result.value(extensionsField);
        if (!stored.isNull()) {
            const QString* text = stored.json().stringPtr();
            if (!text)
                fail("clinical_resource_extensions_invalid");
            extensions = SyncPayloadDependencies::decodeOpaqueExtensions(*text);
        }
        const QStringList localOnly = localOnlyFieldsFor(type);
        for (const auto& [key, value] : payload) {
            if (toRead.contains(key) || localOnly.contains(key))
                continue;
            if (coreEnvelopeNames().contains(key) || extensions.contains(key))
                fail("clinical_resource_extensions_shadow");
            extensions.insert(key, value);
        }
        // The merged map is encoded and read again because only the extensions_json part has been
        // through decodeOpaqueExtensions; the added members must meet the same rules. With nothing
        // to keep, the field stays as it came, be it absent, null or an empty map.
        if (!extensions.isEmpty()) {
            const JsonObject checked =
                SyncPayloadDependencies::decodeOpaqueExtensions(SyncCanonicalJson::encode(extensions));
            result.insert(extensionsField, SyncCanonicalJson::encode(checked));
        }
    }

    if (type == Type::sharedSetting) {
        const JsonValue& key = result.value(QStringLiteral("key")).json();
        if (isDelete && key == JsonValue(QStringLiteral("messaging_opt_out_v1")))
            fail("Messaging opt-outs cannot be deleted; remove one number at a time.");
        if (!isDelete && result.contains(QStringLiteral("value")))
            result.insert(QStringLiteral("value"),
                          canonicalSettingValue(key, result.value(QStringLiteral("value")).json()));
    }
    if (isDelete)
        return result;

    const QString pathField = mediaPathFieldFor(type);
    // A path without a hash, as in a version 2 document, gets a null hash, so the row says
    // outright that no hash is known for that path. If the path is absent too, neither field is
    // added.
    if (!pathField.isEmpty() && result.contains(pathField) && !result.contains(mediaHashFieldFor(type)))
        result.insert(mediaHashFieldFor(type), SyncStoredValue());
    // Checked last, on the decoded row, where version 1 aliases are already resolved to the listed
    // names.
    validateMediaHash(type, result);
    return result;
}
