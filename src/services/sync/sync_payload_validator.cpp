/*
 * Decides whether a received sync event may be applied, and turns its payload into the row values
 * to store. validate hashes the payload, checks the event's own fields, decodes the payload
 * through SyncPayloadContracts, and then takes a delete path or an upsert path. Clinical resources
 * are also rebuilt as an envelope and run through the codec of their tenant; one from an accepted
 * tenant other than the primary gets a second row, rebound to the primary tenant. A refusal is
 * thrown as a SyncValidationFailure with a code, so the first failed check decides what the caller
 * sees. The object's tenants, codecs, predicates and clock are set up in the constructor and only
 * read by the const methods.
 */
#include "services/sync/sync_payload_validator.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/clock.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_resource_decode_result.h"
#include "services/clinical_resources/clinical_resource_storage_codec.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_json_wire_preflight.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync/sync_payload_contracts.h"

#include <cmath>
#include <limits>

namespace {

using Type = SyncEntityType;

// Being noreturn, it lets callers use a value straight after its check without an else. The hash
// is empty only when the payload itself could not be hashed.
[[noreturn]] void refuse(const QString& code, const std::optional<QString>& hash)
{
    throw SyncValidationFailure(code, hash);
}

// An id never holds a control character (U+0000 to U+001F, U+007F): a NUL would cut it short
// wherever it is shown or passed on as C text, so "P14\0x" could pass for P14.
bool hasControlCharacter(QStringView text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

// The limit counts UTF-8 bytes, not characters: 128 two-byte letters make 256 bytes and fit, 129
// do not.
bool isCanonicalIdentity(QStringView text)
{
    return TextUtils::isCanonical(text) && !hasControlCharacter(text) && TextUtils::utf8Length(text) <= 256;
}

bool isLowerHex64(const JsonValue& v)
{
    return v.isString() && v.toString().size() == 64 && ByteCodecs::isLowerHex(v.toString());
}

// What validateLogicalValues demands per type. The required lists say which fields must be there;
// integers says which must be whole numbers when they hold a value. The lists overlap on purpose:
// "rating" is in both number lists, while a bill's "amount" is only required, because it may have
// a fraction.
struct ValueRules {
    QStringList requiredText;
    QStringList requiredNumbers;
    QStringList integers;
};

// The table is built once, on first use, and handed out by reference. A type without an entry gets
// empty rules, which leaves it only the per-field type checks.
const ValueRules& rulesFor(SyncEntityType type)
{
    static const QHash<int, ValueRules> rules = [] {
        QHash<int, ValueRules> r;
        r.insert(Type::patient, {{"patient_number"}, {}, {"age", "no_known_drug_allergies", "retention_hold"}});
        r.insert(Type::bill, {{"id", "patientId", "patientName", "description", "date", "status", "createdBy"},
                              {"amount"},
                              {"patientAge"}});
        r.insert(Type::appointment,
                 {{"id", "patient_id", "patient_name", "patient_mobile", "appointment_date", "notes", "created_at"},
                  {},
                  {"token_number"}});
        r.insert(Type::document, {{"id", "patient_id", "file_path", "file_name", "doc_type", "created_at"}, {}, {}});
        r.insert(Type::rating, {{"patient_id", "patient_name", "patient_phone", "rated_at"}, {"rating"}, {"rating"}});
        r.insert(Type::messageLog, {{"sync_id", "target_id", "message_type", "sent_at"}, {}, {}});
        r.insert(Type::clinicalResource,
                 {{"id", "tenant_namespace", "module_id", "schema_name", "scope_type", "scope_id", "event_kind",
                   "payload_json", "content_hash", "created_at", "recorded_at", "actor_user_id", "actor_device_id"},
                  {},
                  {"schema_version"}});
        r.insert(Type::patientErasureBarrier, {{"patient_id", "erased_at"}, {}, {}});
        r.insert(Type::sharedSetting, {{"key", "value"}, {}, {}});
        r.insert(Type::batchManifest, {});
        return r;
    }();
    static const ValueRules none;
    const auto it = rules.constFind(type.value());
    return it == rules.constEnd() ? none : *it;
}

// Fields that name a row or link to another one. validateLogicalValues holds their text to the
// same limits as the event's entity id, so a link cannot carry an id that the target row would be
// refused for.
const QStringList& identityFields()
{
    static const QStringList f = {"patient_number",   "id",               "patientId",      "patient_id",
                                  "sync_id",          "target_id",        "parent_resource_id", "root_resource_id",
                                  "correction_of_id", "supersedes_id",    "key"};
    return f;
}

// Fields whose stored form is a compressed blob. After decoding, plain text in one of them is a
// type error. The match is by field name alone, whatever the entity type.
const QStringList& compressedFields()
{
    static const QStringList f = {"email_address", "address",     "remarks", "diagnosis",
                                  "medical_history", "referred_by", "groups", "patient_notes"};
    return f;
}

// The ISO-8601 UTC text of a v2 timestamp: three fraction digits, three more when the
// microseconds are not zero. The re-rendering must reproduce the text exactly.
bool isCanonicalIsoTimestamp(const JsonValue& value)
{
    if (!value.isString() || !TextUtils::isCanonical(value.toString()))
        return false;
    try {
        const Instant at = SyncLegacyTimestamp::parseUtc(value, SyncEpochUnit::rejectNumeric);
        // Only one spelling per instant gets through: a fraction of .5 would be rendered as .500,
        // and .123000 as .123, so neither equals its rendering.
        return SyncLegacyTimestamp::canonicalUtcRendering(at) == value.toString();
    } catch (const FormatError&) {
        return false;
    }
}

// The same round trip as above, but against the clinical resource codec's own format. The two
// checks are not interchangeable; validate picks one by entity type.
bool isCanonicalClinicalTimestamp(const JsonValue& value)
{
    if (!value.isString() || !TextUtils::isCanonical(value.toString()))
        return false;
    try {
        const Instant at = SyncLegacyTimestamp::parseUtc(value, SyncEpochUnit::rejectNumeric);
        return ClinicalResourceCodec::formatTimestamp(at) == value.toString();
    } catch (const FormatError&) {
        return false;
    }
}

// The embedded JSON text of a clinical resource column: scanned on its raw bytes within
// 256 KiB, depth 16, 32,768 tokens and 64 KiB per string, then parsed.
std::optional<JsonValue> preflightEmbedded(const QString& text)
{
    try {
        const QByteArray utf8 = text.toUtf8();
        SyncJsonWirePreflight::Limits limits;
        limits.maxDepth = 16;
        limits.maxStringBytes = 65'536;
        limits.maxStructuralTokens = 32'768;
        // The scan runs before the parser, so oversized or deeply nested text is turned away
        // before a value tree is built from it.
        SyncJsonWirePreflight::validate(utf8, 262'144, limits);
        const JsonReader::Result r = JsonReader::read(utf8);
        if (!r.ok())
            return std::nullopt;
        // Text that parses but differs from its canonical encoding is refused, so a given value
        // has one accepted text. Callers still have to check the kind of value, since a JSON null
        // or a bare number also comes back as a result.
        if (SyncCanonicalJson::encode(r.value) != text)
            return std::nullopt;
        return r.value;
    } catch (const FormatError&) {
        return std::nullopt;
    } catch (const ArgumentError&) {
        return std::nullopt;
    }
}

// The whole event as one JSON object, which validate encodes to test its size and value types.
// created_at is not a field of the record but is derived from the version's physical time, so that
// time must already be known to be non-negative.
JsonObject envelopeOf(const SyncEventRecord& record)
{
    return JsonObject{
        {QStringLiteral("schema_version"), JsonValue(qint64(record.schemaVersion()))},
        {QStringLiteral("id"), record.id()},
        {QStringLiteral("source_device_id"), record.sourceDeviceId()},
        {QStringLiteral("action"), record.action().action()},
        {QStringLiteral("entity_type"), record.entityType().entityType()},
        {QStringLiteral("entity_id"), record.entityId()},
        {QStringLiteral("version"), record.version().encode()},
        {QStringLiteral("created_at"), SyncEventCodec::createdAtFor(record.version().physicalMicros())},
        {QStringLiteral("payload"), record.payload()},
    };
}

}  // namespace

// Throws ArgumentError when the primary tenant or an accepted one is not canonical, so a wrong
// configuration shows up at construction and not as refused events later.
SyncPayloadValidator::SyncPayloadValidator(const QSet<QString>& acceptedTenantNamespaces,
                                           QList<ClinicalResourceSupport> supports, KeyPredicate isSafePath,
                                           KeyPredicate isSharedSettingKey, const QString& primaryTenant,
                                           std::shared_ptr<const Clock> clock, AdmissionChain admission)
    : _primary(primaryTenant), _isSafePath(std::move(isSafePath)), _isSharedSettingKey(std::move(isSharedSettingKey)),
      _clock(std::move(clock)), _admission(std::move(admission))
{
    if (!TextUtils::isCanonical(primaryTenant))
        throw ArgumentError(QStringLiteral("primary_tenant"), QStringLiteral("A canonical value is required."));
    for (const QString& t : acceptedTenantNamespaces)
        if (!TextUtils::isCanonical(t))
            throw ArgumentError(QStringLiteral("accepted_tenant"), QStringLiteral("A canonical value is required."));
    _accepted = acceptedTenantNamespaces;
    // The primary tenant is accepted even when the caller's set leaves it out; if it is there
    // already, the insert changes nothing.
    _accepted.insert(primaryTenant);
    // A codec is bound to one tenant namespace, so each accepted tenant gets its own, with the
    // same supports.
    for (const QString& t : std::as_const(_accepted))
        _codecs.insert(t, std::make_shared<const ClinicalResourceCodec>(supports, t));
    // The system clock is not owned here, hence the deleter that does nothing; a default deleter
    // would destroy it together with the last validator that shares it.
    if (!_clock)
        _clock = std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
}

ClinicalResourceDecodeResult SyncPayloadValidator::decodeClinicalResource(const QString& text,
                                                                          const QString& tenantNamespace) const
{
    // A tenant outside the accepted set finds a null codec and is answered with a malformed
    // result, not an exception.
    const auto codec = _codecs.value(tenantNamespace);
    if (!codec)
        return ClinicalResourceDecodeResult::malformed(QStringLiteral("clinical_resource_tenant_mismatch"));
    return codec->decode(text);
}

// The steps build on each other: the early ones establish ranges and the tenant that later ones
// use without testing again. The record is returned unchanged beside the hash, the decoded values
// and, for a clinical resource of another accepted tenant, the rebound row.
SyncValidatedEvent SyncPayloadValidator::validate(const SyncEventRecord& record) const
{
    // 1. The payload hash.
    QString hash;
    // Hashing comes first so that the later refusals can carry the hash. The two failures here
    // have none to give.
    try {
        hash = SyncCanonicalJson::sha256Hex(JsonValue(record.payload()));
    } catch (const FormatError&) {
        refuse(QStringLiteral("resource_limit"), std::nullopt);
    } catch (const ArgumentError&) {
        refuse(QStringLiteral("invalid_value_type"), std::nullopt);
    }
    const Type type = record.entityType();
    const SyncAction action = record.action();
    if (type == Type::batchManifest)
        refuse(QStringLiteral("signed_control_event_required"), hash);
    if (record.schemaVersion() < 1)
        refuse(QStringLiteral("unsupported_schema"), hash);
    if (record.id().size() != 64 || !ByteCodecs::isLowerHex(record.id()))
        refuse(QStringLiteral("invalid_event_id"), hash);
    if (!isCanonicalIdentity(record.entityId()))
        refuse(QStringLiteral("invalid_identity"), hash);
    // These ids are also measured in upper case with a P before a purely numeric one, so "42"
    // counts as "P42". An id of 256 digits passes the check above but becomes 257 bytes here and
    // is refused. The longer form serves only this measurement; later comparisons use the entity
    // id as received.
    if (type == Type::patient || type == Type::rating) {
        QString n = record.entityId().toUpper();
        const bool digits = !n.isEmpty() && std::all_of(n.begin(), n.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
        if (digits)
            n.prepend(u'P');
        if (TextUtils::utf8Length(n) > 256)
            refuse(QStringLiteral("invalid_identity"), hash);
    }
    const SyncVersion& version = record.version();
    // The device is named both on the record and inside its version, and the two must agree.
    // Refusing a negative physical time here is also what keeps the subtraction against the clock
    // below from overflowing.
    if (!TextUtils::isCanonical(record.sourceDeviceId()) || !TextUtils::isCanonical(version.sourceDeviceId())
        || record.sourceDeviceId() != version.sourceDeviceId() || version.physicalMicros() < 0 || version.logical() < 0
        || TextUtils::utf8Length(record.sourceDeviceId()) > 256)
        refuse(QStringLiteral("source_version_mismatch"), hash);
    if (record.schemaVersion() == 2 || type == Type::clinicalResource || type == Type::patientErasureBarrier) {
        bool matches = false;
        // The event id is derived from the tenant too, but the record does not say which tenant it
        // was made under, so each accepted one is tried and a single match is enough. With tenants
        // A and B, an id made under B fails for A and passes for B.
        for (const QString& tenant : _accepted) {
            if (SyncEventStore::eventIdFor(action, record.sourceDeviceId(), record.entityId(), type, tenant, version)
                == record.id()) {
                matches = true;
                break;
            }
        }
        if (!matches)
            refuse(QStringLiteral("invalid_event_id"), hash);
    }
    // A negative clock is a fault of this device and not of the event, so it is raised as
    // StateError and not as a refusal of the event.
    const std::int64_t now = _clock->now().micros();
    if (now < 0)
        throw StateError(QStringLiteral("Sync validation clock configuration is invalid."));
    // Both times are non-negative by now and the comparison runs first, so the difference is
    // positive and cannot overflow. A version exactly at the allowed skew passes, and one in the
    // past passes however old it is.
    if (version.physicalMicros() > now && version.physicalMicros() - now > kMaxFutureSkewMicros)
        refuse(QStringLiteral("future_version"), hash);
    // The encoded text is thrown away; only its failures matter. The payload passed on its own
    // above, but here it sits one level deeper and shares the limits with the other event fields,
    // so it can still fail.
    try {
        SyncCanonicalJson::encode(JsonValue(envelopeOf(record)));
    } catch (const FormatError&) {
        refuse(QStringLiteral("resource_limit"), hash);
    } catch (const ArgumentError&) {
        refuse(QStringLiteral("invalid_value_type"), hash);
    }
    const JsonObject& raw = record.payload();
    // These two fields are read from the raw payload before decoding, so that a wrong type is
    // reported under its own code and not as the general invalid_payload.
    if (type == Type::clinicalResource && action == SyncAction::upsert) {
        const JsonValue& sv = raw.value(QStringLiteral("schema_version"));
        if (!sv.isInteger() || sv.toInteger() < 1)
            refuse(QStringLiteral("clinical_resource_schema_version_invalid"), hash);
        const JsonValue& refs = raw.value(QStringLiteral("reference_ids_json"));
        if (!refs.isNull() && !refs.isString())
            refuse(QStringLiteral("clinical_resource_reference_ids_json_invalid"), hash);
    }
    // Erasure barriers can only be written, never withdrawn, so the delete path below does not
    // meet them.
    if (type == Type::patientErasureBarrier && action != SyncAction::upsert)
        refuse(QStringLiteral("patient_erasure_action_invalid"), hash);

    SyncStoredRow values;
    // Only FormatError turns into a refusal. Other exceptions go on to the caller, because a codec
    // that is not installed yet says nothing about the event.
    try {
        values = SyncPayloadContracts::decodeForStorage(action, type, raw, record.schemaVersion());
    } catch (const FormatError&) {
        refuse(QStringLiteral("invalid_payload"), hash);
    }
    // The payload names its entity a second time, under the id field of its type, such as
    // "patient_number" for a patient. A value there must equal the entity id character for
    // character, with no change of case and no added P; otherwise the event would address one row
    // and write another.
    const SyncStoredValue* idValue = values.find(SyncPayloadContracts::canonicalIdField(type));
    if (!idValue || idValue->isNull()) {
        if (action != SyncAction::upsert || record.schemaVersion() == 2)
            refuse(QStringLiteral("payload_id_mismatch"), hash);
    } else if (!idValue->isBlob() && idValue->json().isString() && idValue->json().toString() == record.entityId()) {
        if (!isCanonicalIdentity(idValue->json().toString()))
            refuse(QStringLiteral("invalid_identity"), hash);
    } else {
        refuse(QStringLiteral("payload_id_mismatch"), hash);
    }
    // Placed before the split by action so that deletes are covered as well. Without an installed
    // predicate no setting counts as shared, and the event is refused.
    if (type == Type::sharedSetting && !(_isSharedSettingKey && _isSharedSettingKey(record.entityId())))
        refuse(QStringLiteral("setting_not_shared"), hash);

    // Stays empty unless a clinical resource belongs to an accepted tenant other than the primary.
    std::optional<SyncStoredRow> rebound;
    if (action == SyncAction::delete_) {
        if (type == Type::clinicalResource) {
            // validateClinicalDelete reads the tenant as text and picks a codec with it, so its
            // type and acceptance must be settled here first.
            const JsonValue& tenant = values.value(QStringLiteral("tenant_namespace")).json();
            if (!tenant.isString() || !_accepted.contains(tenant.toString()))
                refuse(QStringLiteral("clinical_resource_tenant_mismatch"), hash);
            static const QStringList texts = {"id",         "module_id",  "schema_name",   "scope_type",
                                              "scope_id",   "event_kind", "created_at",    "recorded_at",
                                              "actor_user_id", "actor_device_id"};
            // Ten text fields are tested here; with tenant_namespace, schema_version and
            // patient_id, which have their own checks, that makes thirteen.
            for (const QString& f : texts) {
                const SyncStoredValue& v = values.value(f);
                if (v.isBlob() || !v.json().isString() || !TextUtils::isCanonical(v.json().toString()))
                    refuse(QStringLiteral("clinical_resource_delete_identity_invalid"), hash);
            }
            const SyncStoredValue& sv = values.value(QStringLiteral("schema_version"));
            if (sv.isBlob() || !sv.json().isInteger() || sv.json().toInteger() < 1)
                refuse(QStringLiteral("clinical_resource_delete_identity_invalid"), hash);
            // The patient may be null, for a resource that is not tied to one, but a value that is
            // present must be canonical text.
            const SyncStoredValue& pid = values.value(QStringLiteral("patient_id"));
            if (!pid.isNull() && (pid.isBlob() || !pid.json().isString() || !TextUtils::isCanonical(pid.json().toString())))
                refuse(QStringLiteral("clinical_resource_delete_identity_invalid"), hash);
        }
        const SyncStoredValue& deletedAt = values.value(QStringLiteral("deleted_at"));
        // Clinical resources write their deletion time in their codec's format, the other types in
        // the ISO form with three or six fraction digits.
        const bool ok = !deletedAt.isBlob()
                        && (type == Type::clinicalResource ? isCanonicalClinicalTimestamp(deletedAt.json())
                                                           : isCanonicalIsoTimestamp(deletedAt.json()));
        if (!ok)
            refuse(QStringLiteral("invalid_deleted_at"), hash);
        if (type == Type::clinicalResource)
            rebound = validateClinicalDelete(values, hash);
    } else {
        // The column may be present as long as it is null. An upsert that carries a deletion time
        // contradicts its own action.
        const SyncStoredValue* deletedAt = values.find(QStringLiteral("deleted_at"));
        if (deletedAt && !deletedAt->isNull())
            refuse(QStringLiteral("upsert_is_deleted"), hash);
        validateLogicalValues(record, values, hash);
        // validateLogicalValues has only settled that erased_at is present where required and is
        // text; its format is tested here.
        if (type == Type::patientErasureBarrier) {
            const SyncStoredValue& erased = values.value(QStringLiteral("erased_at"));
            if (erased.isBlob() || !erased.json().isString() || !isCanonicalClinicalTimestamp(erased.json()))
                refuse(QStringLiteral("patient_erasure_timestamp_invalid"), hash);
        }
        if (type == Type::clinicalResource)
            rebound = validateClinicalResource(values, hash);
        // Must follow validateLogicalValues, which accepts both spellings of the flag. Here true
        // becomes 1 and false becomes 0, so the row holds one form, while the record's payload and
        // its hash keep what was received.
        if (type == Type::bill) {
            const SyncStoredValue& seen = values.value(QStringLiteral("isSeen"));
            if (!seen.isBlob() && seen.json().isBool())
                values.insert(QStringLiteral("isSeen"), JsonValue(qint64(seen.json().toBool() ? 1 : 0)));
        }
    }
    return SyncValidatedEvent{record, hash, values, rebound};
}

// Checks the decoded values of an upsert, in three passes: required texts, required numbers, then
// the type of each value that is not null. Version 1 events may lack a required field but may not
// set it to null: a version 1 bill without patientName passes, one with a null patientName is
// refused, and from version 2 both are refused.
void SyncPayloadValidator::validateLogicalValues(const SyncEventRecord& record, const SyncStoredRow& values,
                                                 const QString& hash) const
{
    const Type type = record.entityType();
    const ValueRules& rules = rulesFor(type);
    const bool v2 = record.schemaVersion() >= 2;
    for (const QString& f : rules.requiredText) {
        const SyncStoredValue* v = values.find(f);
        if (!v) {
            if (v2)
                refuse(QStringLiteral("required_value_missing"), hash);
            continue;
        }
        if (v->isNull())
            refuse(QStringLiteral("required_value_missing"), hash);
        if (v->isBlob() || !v->json().isString())
            refuse(QStringLiteral("invalid_value_type"), hash);
    }
    // Only presence is tested here. The type follows in the loop below, through the integer list
    // or the branch for a bill's amount.
    for (const QString& f : rules.requiredNumbers) {
        const SyncStoredValue* v = values.find(f);
        if ((!v && v2) || (v && v->isNull()))
            refuse(QStringLiteral("required_value_missing"), hash);
    }
    // Required nulls have been refused by now, so a null met here belongs to an optional field.
    // The first matching branch decides, which is why the special cases come before the text rule
    // at the end.
    for (const auto& [field, value] : values.members()) {
        if (value.isNull())
            continue;
        const JsonValue& j = value.json();
        bool ok = true;
        if (rules.integers.contains(field)) {
            ok = !value.isBlob() && j.isInteger();
        } else if (type == Type::bill && field == QLatin1String("amount")) {
            ok = !value.isBlob() && j.isNumber() && std::isfinite(j.toReal());
        } else if (type == Type::bill && field == QLatin1String("isSeen")) {
            ok = !value.isBlob() && (j.isBool() || (j.isInteger() && (j.toInteger() == 0 || j.toInteger() == 1)));
        } else if (type == Type::bill && field == QLatin1String("services")) {
            // The stored form is text, whatever was sent. From version 2 the sent member must have
            // been an object or null, which only the record's raw payload can still show, so both
            // are examined.
            ok = !value.isBlob() && j.isString();
            if (ok && v2)
                ok = record.payload().value(QStringLiteral("services")).isObject()
                     || record.payload().value(QStringLiteral("services")).isNull();
        } else if (compressedFields().contains(field)) {
            ok = value.isBlob();
        } else {
            // A field with no rule of its own has to be text. This also catches a blob outside the
            // compressed fields. Links and ids get the stricter identity check, with its own
            // refusal code.
            ok = !value.isBlob() && j.isString();
            if (ok && identityFields().contains(field) && !isCanonicalIdentity(j.toString()))
                refuse(QStringLiteral("invalid_identity"), hash);
        }
        if (!ok)
            refuse(QStringLiteral("invalid_value_type"), hash);
    }
    if (type == Type::sharedSetting) {
        if (!(_isSharedSettingKey && _isSharedSettingKey(record.entityId())))
            refuse(QStringLiteral("setting_not_shared"), hash);
        const SyncStoredValue& v = values.value(QStringLiteral("value"));
        if (v.isBlob() || !v.json().isString())
            refuse(QStringLiteral("required_value_missing"), hash);
        // This one setting holds a point in time, so its text must be the exact rendering of an
        // instant; other settings are only required to be text here.
        if (record.entityId() == QLatin1String("ratings_cleared_at") && !isCanonicalIsoTimestamp(v.json()))
            refuse(QStringLiteral("invalid_setting_value"), hash);
    }
    // Only patients and documents carry a file path. An empty path means no file and passes; for
    // any other, a missing predicate refuses just as a failed one does.
    const QString pathField = type == Type::patient    ? QStringLiteral("profile_photo_path")
                              : type == Type::document ? QStringLiteral("file_path")
                                                       : QString();
    if (!pathField.isEmpty()) {
        const SyncStoredValue& p = values.value(pathField);
        if (!p.isBlob() && p.json().isString() && !p.json().toString().isEmpty()
            && !(_isSafePath && _isSafePath(p.json().toString())))
            refuse(QStringLiteral("unsafe_path"), hash);
    }
}

// Encodes the envelope to canonical text and decodes it with the given tenant's codec, so a
// rebuilt resource meets the same rules as one read from text. The admission chain then sees the
// decoded result and may answer with a code, which becomes the refusal. contentHash receives the
// hash the codec computed and may be left null when the caller has nothing to compare.
void SyncPayloadValidator::admitEnvelope(const JsonObject& envelope, const QString& tenant, const QString& hash,
                                         QString* contentHash) const
{
    // Only a starting value, needed because the result is used after the try block that assigns
    // it.
    ClinicalResourceDecodeResult result = ClinicalResourceDecodeResult::malformed(QString());
    try {
        result = decodeClinicalResource(SyncCanonicalJson::encode(JsonValue(envelope)), tenant);
    } catch (const FormatError&) {
        refuse(QStringLiteral("clinical_resource_envelope_invalid"), hash);
    } catch (const ArgumentError&) {
        refuse(QStringLiteral("clinical_resource_envelope_invalid"), hash);
    }
    if (result.isMalformed())
        refuse(QStringLiteral("clinical_resource_envelope_invalid"), hash);
    if (_admission) {
        if (const auto code = _admission(result))
            refuse(*code, hash);
    }
    if (contentHash)
        *contentHash = result.contentHash();
}

// Rebuilds the envelope from the row's columns, has it admitted under the sender's tenant and
// compares the content hash. Returns nothing when the row already belongs to the primary tenant,
// otherwise a copy moved to it.
std::optional<SyncStoredRow> SyncPayloadValidator::validateClinicalResource(const SyncStoredRow& values,
                                                                            const QString& hash) const
{
    // Despite its name it returns integers as well, as for schema_version. A blob reads as null,
    // so it fails the type check of a field that must hold a value.
    const auto text = [&](const char* f) -> JsonValue {
        const SyncStoredValue& v = values.value(QString::fromLatin1(f));
        return v.isBlob() ? JsonValue() : v.json();
    };
    const JsonValue tenant = text("tenant_namespace");
    if (!tenant.isString() || !_accepted.contains(tenant.toString()))
        refuse(QStringLiteral("clinical_resource_tenant_not_accepted"), hash);
    const JsonValue sv = text("schema_version");
    if (!sv.isInteger() || sv.toInteger() < 1)
        refuse(QStringLiteral("clinical_resource_schema_version_invalid"), hash);
    if (!isLowerHex64(text("content_hash")))
        refuse(QStringLiteral("clinical_resource_content_hash_invalid"), hash);
    const JsonValue payloadText = text("payload_json");
    std::optional<JsonValue> payload;
    if (payloadText.isString())
        payload = preflightEmbedded(payloadText.toString());
    // The text may be well-formed and still hold an array or a bare value; only an object can be a
    // resource payload.
    if (!payload || !payload->isObject())
        refuse(QStringLiteral("clinical_resource_payload_json_invalid"), hash);
    std::optional<JsonValue> references;
    const JsonValue refsText = text("reference_ids_json");
    if (!refsText.isNull()) {
        if (refsText.isString())
            references = preflightEmbedded(refsText.toString());
        // Up to 256 references are allowed; 257 refuse the event. A null column skips all this and
        // leaves the member out of the envelope.
        if (!references || !references->isArray() || references->toArray().size() > 256)
            refuse(QStringLiteral("clinical_resource_reference_ids_json_invalid"), hash);
    }
    JsonObject extensions;
    const JsonValue extText = text("extensions_json");
    if (!extText.isNull()) {
        if (!extText.isString())
            refuse(QStringLiteral("clinical_resource_extensions_json_invalid"), hash);
        try {
            extensions = ClinicalResourceCodec::decodeOpaqueExtensions(extText.toString());
        } catch (const FormatError&) {
            refuse(QStringLiteral("clinical_resource_extensions_json_invalid"), hash);
        }
    }
    // The envelope has 20 core members when complete: 8 here, the payload, 4 for times and actor,
    // 5 links, the references and the deletion time.
    JsonObject envelope;
    for (const char* f : {"id", "tenant_namespace", "module_id", "schema_name", "schema_version", "scope_type",
                          "scope_id", "event_kind"})
        envelope.insert(QString::fromLatin1(f), text(f));
    envelope.insert(QStringLiteral("payload"), *payload);
    // Extensions become top-level members next to the core ones. This relies on their keys never
    // being core names, as a key such as "id" would collide with the id set above.
    for (const auto& [k, v] : extensions.members())
        envelope.insert(k, v);
    for (const char* f : {"created_at", "recorded_at", "actor_user_id", "actor_device_id"})
        envelope.insert(QString::fromLatin1(f), text(f));
    // A null column stands for an absent member, so it is left out and not written as null.
    for (const char* f : {"patient_id", "parent_resource_id", "root_resource_id", "correction_of_id", "supersedes_id"})
        if (!text(f).isNull())
            envelope.insert(QString::fromLatin1(f), text(f));
    if (references)
        envelope.insert(QStringLiteral("reference_ids"), *references);
    if (!text("deleted_at").isNull())
        envelope.insert(QStringLiteral("deleted_at"), text("deleted_at"));
    QString decodedHash;
    admitEnvelope(envelope, tenant.toString(), hash, &decodedHash);
    // Compared before any rebinding, because the sender computed its hash under its own tenant and
    // the rebound envelope gets a new one.
    if (decodedHash != text("content_hash").toString())
        refuse(QStringLiteral("clinical_resource_content_hash_mismatch"), hash);
    if (tenant.toString() == _primary)
        return std::nullopt;
    JsonObject moved;
    try {
        moved = ClinicalResourceStorageCodec::rebindTenantFields(envelope, _primary);
    } catch (const FormatError&) {
        refuse(QStringLiteral("clinical_resource_envelope_invalid"), hash);
    }
    QString movedHash;
    // The moved envelope is admitted a second time, now by the primary tenant's codec, which also
    // yields the hash to store with it.
    admitEnvelope(moved, _primary, hash, &movedHash);
    // Just three columns differ from the received row: the tenant, the scope id and the content
    // hash. These must change together, since the hash was computed over the moved envelope.
    SyncStoredRow out = values;
    out.insert(QStringLiteral("tenant_namespace"), _primary);
    out.insert(QStringLiteral("scope_id"), moved.value(QStringLiteral("scope_id")));
    out.insert(QStringLiteral("content_hash"), movedHash);
    return out;
}

// Runs the identity fields of a delete through the same codec and admission chain as a full
// resource. There is no content hash to compare, so the one the codec computes is not asked for.
std::optional<SyncStoredRow> SyncPayloadValidator::validateClinicalDelete(const SyncStoredRow& values,
                                                                          const QString& hash) const
{
    JsonObject envelope;
    for (const QString& f : SyncPayloadContracts::clinicalResourceDeleteIdentityFields()) {
        const SyncStoredValue& v = values.value(f);
        // A null patient is left out, matching the way an upsert envelope treats its null links.
        if (f == QLatin1String("patient_id") && v.isNull())
            continue;
        envelope.insert(f, v.isBlob() ? JsonValue() : v.json());
    }
    // A delete carries no content, so an empty object stands in to give the codec a complete
    // envelope.
    envelope.insert(QStringLiteral("payload"), JsonObject());
    envelope.insert(QStringLiteral("deleted_at"), values.value(QStringLiteral("deleted_at")).json());
    const QString tenant = values.value(QStringLiteral("tenant_namespace")).json().toString();
    admitEnvelope(envelope, tenant, hash);
    if (tenant == _primary)
        return std::nullopt;
    JsonObject moved;
    try {
        // Rebinding starts from the stored values and not from the envelope above, so the empty
        // payload made up for the codec does not end up as a column of the returned row.
        moved = ClinicalResourceStorageCodec::rebindTenantFields(
            [&] {
                JsonObject m;
                for (const auto& [k, v] : values.members())
                    m.insert(k, v.isBlob() ? JsonValue() : v.json());
                return m;
            }(),
            _primary);
    } catch (const FormatError&) {
        refuse(QStringLiteral("clinical_resource_delete_identity_invalid"), hash);
    }
    // Unlike the upsert path, which patches a copy of its values, the row is built entirely from
    // the moved members; deleted_at comes along because it was among the values passed in.
    SyncStoredRow out;
    for (const auto& [k, v] : moved.members())
        out.insert(k, v);
    return out;
}
