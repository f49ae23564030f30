/*
 * Turns one inbound message into either a prepared event with an apply policy or a quarantined one
 * with a reason code, a hash and, where known, an event id. `prepareV2` decodes and checks an
 * envelope already in event form; `prepareLegacy` has `normalize` map older message types onto
 * entity, action, payload and candidate times, then derives the version and id itself. Helpers
 * refuse input by throwing through `fail`, and both entry methods turn that into a quarantine. The
 * accepted tenants are worked out first, because the validator is built from them.
 */
#include "services/sync/default_sync_inbound_adapter.h"

#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_resource_capability_codec.h"
#include "services/clinical_resources/clinical_resource_capability_local_trust.h"
#include "services/clinical_resources/clinical_resource_capability_verifier.h"
#include "services/dental/dental_clinical_resource_readers.h"
#include "services/security/crypto_primitives.h"
#include "services/sync/authenticated_sync_context.h"
#include "services/sync/sync_admission_peer_registry.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_event_record.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_payload_validator.h"
#include "services/sync/sync_shared_setting_keys.h"
#include "services/sync/sync_stored_row.h"
#include "services/sync/sync_validation_failure.h"

#include <QHash>

namespace {

using Type = SyncEntityType;

// The adapter's own refusal; never leaves the adapter.
struct PreparationFailure {
    // Becomes the quarantined event's code unchanged.
    QString code;
};

// Being noreturn, it lets callers use a checked value on the next line. Call it only beneath the
// try blocks of `prepareV2` and `prepareLegacy`, which hold the handlers for it.
[[noreturn]] void fail(const QString& code) { throw PreparationFailure{code}; }

QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(CryptoPrimitives::sha256(bytes).toHex());
}

bool containsControl(QStringView text)
{
    for (const QChar c : text)
        if (c.unicode() < 32 || c.unicode() == 127)
            return true;
    return false;
}

// Refuses text that is not canonical instead of repairing it, unlike `requiredLegacyText`. The
// limit counts UTF-8 bytes, not characters: 200 letters of two bytes each make 400 and are
// refused.
QString canonicalRequired(const QString& text, const QString& code)
{
    if (text.isEmpty() || !TextUtils::isCanonical(text) || containsControl(text) || TextUtils::utf8Length(text) > 256)
        fail(code);
    return text;
}

// Absent text stays absent, but text that is present and empty still fails. A caller can therefore
// fall back to another source only when the first was not given at all.
std::optional<QString> canonicalOptional(const std::optional<QString>& text, const QString& code)
{
    if (!text)
        return std::nullopt;
    return canonicalRequired(*text, code);
}

// Strings are trimmed and integers written as digits, so 42 and " 42 " both give "42". Null,
// booleans, objects and arrays leave the text empty and are refused. The code is built from the
// label: "setting key" gives "invalid_setting_key".
QString requiredLegacyText(const JsonValue& value, const QString& label)
{
    QString text;
    if (value.isString())
        text = TextUtils::trim(*value.stringPtr());
    else if (value.isInteger())
        text = QString::number(value.toInteger());
    if (text.isEmpty() || containsControl(text) || TextUtils::utf8Length(text) > 256)
        fail(QStringLiteral("invalid_") + QString(label).replace(u' ', u'_'));
    return text;
}

// Upper-cases the identity and puts a P before a purely numeric one: "42" and "p42" both become
// "P42". Applying it again changes nothing, which `prepareV2` relies on when it compares an
// identity with its canonical form. The text cannot be empty here, so `digits` staying true means
// there is at least one digit.
QString canonicalPatientIdentity(const JsonValue& value)
{
    QString text = requiredLegacyText(value, QStringLiteral("patient identity")).toUpper();
    bool digits = true;
    for (const QChar c : text)
        digits = digits && c >= u'0' && c <= u'9';
    return digits ? u'P' + text : text;
}

QString canonicalIdentity(SyncEntityType type, const JsonValue& value)
{
    const QString text = requiredLegacyText(value, QStringLiteral("entity identity"));
    // A rating is identified by its patient, so both types share the patient form; other
    // identities are just trimmed and checked.
    if (type == Type::patient || type == Type::rating)
        return canonicalPatientIdentity(text);
    return text;
}

// Accepts just the form that `sha256Hex` produces, 64 lower-case hex digits. Anything else gives
// no id, so a quarantined event does not repeat a malformed one.
std::optional<QString> stableEventId(const JsonValue& value)
{
    const QString* text = value.stringPtr();
    if (!text || text->size() != 64)
        return std::nullopt;
    for (const QChar c : *text)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return std::nullopt;
    return *text;
}

// Null and blank strings count as missing, while the number 0 and false count as present. A blank
// `updated_at` therefore lets the next candidate time be tried.
bool usable(const JsonValue& value)
{
    if (value.isNull())
        return false;
    if (const QString* text = value.stringPtr())
        return !TextUtils::trim(*text).isEmpty();
    return true;
}

// Gives a reference, not a copy, so do not keep it longer than the object it came from.
const JsonValue& member(const JsonObject& object, const char* key)
{
    return object.value(QString::fromLatin1(key));
}

struct Route {
    Type type;
    SyncAction action;
};

// Matches the exact, case-sensitive message name. The table is built once, on the first call, and
// is only read afterwards. Setting messages are not in it, because `normalize` handles them before
// it looks here.
std::optional<Route> legacyRoute(const QString& message)
{
    static const QHash<QString, Route> routes = [] {
        QHash<QString, Route> r;
        const auto add = [&r](std::initializer_list<const char*> names, Type type, SyncAction action) {
            for (const char* name : names)
                r.insert(QString::fromLatin1(name), Route{type, action});
        };
        add({"patient_update", "upsert_patient"}, Type::patient, SyncAction::upsert);
        add({"patient_delete", "delete_patient"}, Type::patient, SyncAction::delete_);
        add({"bill_add", "bill_update", "bill_status_update", "patch_bill_status", "upsert_bill"}, Type::bill,
            SyncAction::upsert);
        add({"delete_bill"}, Type::bill, SyncAction::delete_);
        add({"appointment_add", "appointment_update", "upsert_appointment"}, Type::appointment, SyncAction::upsert);
        add({"appointment_delete", "delete_appointment"}, Type::appointment, SyncAction::delete_);
        add({"document_add", "document_update", "patch_document_name", "upsert_document"}, Type::document,
            SyncAction::upsert);
        add({"document_delete", "delete_document"}, Type::document, SyncAction::delete_);
        add({"rating_add", "upsert_rating"}, Type::rating, SyncAction::upsert);
        add({"rating_delete", "delete_rating"}, Type::rating, SyncAction::delete_);
        add({"message_log_update", "upsert_message_log"}, Type::messageLog, SyncAction::upsert);
        add({"message_log_delete", "delete_message_log"}, Type::messageLog, SyncAction::delete_);
        return r;
    }();
    const auto it = routes.constFind(message);
    if (it == routes.constEnd())
        return std::nullopt;
    return *it;
}

// The first key holding a non-null value wins, in the order listed. A blank string is not skipped:
// a patient with `patient_number` "" and `id` 7 yields "", which `canonicalIdentity` then refuses
// as "invalid_entity_identity" without trying the 7.
JsonValue legacyEntityId(Type type, const JsonObject& payload)
{
    QStringList keys;
    switch (type) {
    case Type::patient:
        keys = {"patient_number", "patientNumber", "patient_id", "patientId", "id"};
        break;
    case Type::rating:
        // The message's own `id` is not considered, since a rating is keyed by its patient.
        keys = {"patient_id", "patientId"};
        break;
    case Type::messageLog:
        keys = {"sync_id", "syncId", "id"};
        break;
    case Type::sharedSetting:
        keys = {"key"};
        break;
    default:
        keys = {"id"};
    }
    for (const QString& key : keys)
        if (const JsonValue* v = payload.find(key); v && !v->isNull())
            return *v;
    // Null is refused later by `requiredLegacyText`, so a message without an identity ends in
    // quarantine.
    return JsonValue();
}

// Lists the payload fields that may date the message, preferred one first; `firstUsable` picks
// among them. Missing fields stay in the list as unusable values. A delete may be dated by
// `deleted_at` alone, so an old `updated_at` cannot stand in for it.
QList<JsonValue> timestampCandidates(Type type, SyncAction action, const JsonObject& payload)
{
    if (action == SyncAction::delete_)
        return {member(payload, "deleted_at")};
    const auto pair = [&](const char* second) {
        return QList<JsonValue>{member(payload, "updated_at"), member(payload, second)};
    };
    switch (type) {
    case Type::patient:
    case Type::appointment:
    case Type::document:
        return pair("created_at");
    case Type::bill:
        return pair("date");
    case Type::rating:
        return pair("rated_at");
    case Type::messageLog:
        return pair("sent_at");
    case Type::sharedSetting:
        return {member(payload, "updated_at")};
    // `legacyRoute` yields none of these three types, so these cases act as a stop should a route
    // for one be added.
    case Type::clinicalResource:
        fail(QStringLiteral("legacy_clinical_resource_forbidden"));
    case Type::patientErasureBarrier:
        fail(QStringLiteral("legacy_patient_erasure_barrier_forbidden"));
    case Type::batchManifest:
        fail(QStringLiteral("legacy_batch_manifest_forbidden"));
    }
    return {};
}

// Wraps each JSON value as a stored value, because `encodeUpsert` takes a database-style row.
SyncStoredRow rowOf(const JsonObject& object)
{
    SyncStoredRow row;
    for (const auto& [key, value] : object)
        row.insert(key, SyncStoredValue(value));
    return row;
}

Instant parseLegacyTimestamp(const AuthenticatedSyncContext& context, const JsonValue& value)
{
    // A number that arrives over LAN is read as milliseconds whatever unit the context names.
    // Strings, and numbers from other transports, are parsed with the context's unit.
    const SyncEpochUnit unit = context.transport() == SyncTransport::lan && value.isNumber()
                                   ? SyncEpochUnit::milliseconds
                                   : context.legacyEpochUnit();
    try {
        return SyncLegacyTimestamp::parseUtc(value, unit);
    } catch (const FormatError&) {
        // Translated here so that the quarantine names the timestamp; left alone, it would be
        // reported as the general "invalid_legacy_payload".
        fail(QStringLiteral("invalid_legacy_timestamp"));
    }
}

// Uses the same parse as the version's time, so a time written into a payload and the version
// taken from the same field mean the same instant.
QString renderedLegacyTimestamp(const AuthenticatedSyncContext& context, const JsonValue& value)
{
    return SyncLegacyTimestamp::canonicalUtcRendering(parseLegacyTimestamp(context, value));
}

std::optional<JsonValue> firstUsable(const QList<JsonValue>& candidates)
{
    for (const JsonValue& c : candidates)
        if (usable(c))
            return c;
    return std::nullopt;
}

// Expects the key already trimmed by `canonicalIdentity`. The last two refusals apply to legacy
// messages alone: `prepareV2` does not come through here, and it checks capability settings with
// `validateCapabilityReceipt` instead.
void checkSettingKey(const QString& key)
{
    if (!DefaultSyncInboundAdapter::isSharedSettingKey(key))
        fail(QStringLiteral("setting_not_shared"));
    if (key == QLatin1String("dental_module_manifest_v2"))
        fail(QStringLiteral("dental_manifest_legacy_forbidden"));
    if (ClinicalResourceCapabilityCodec::isSettingKey(key))
        fail(QStringLiteral("clinical_resource_capability_legacy"));
}

struct SettingEntry {
    QString key;
    QString value;
};

// Reads `key` and `value` from the payload or, where the map form is allowed and `key` is null,
// from `settings`. For example, {"settings": {"a": "b"}} gives key "a" and value "b".
SettingEntry legacySettingEntry(const JsonObject& payload, bool settingsMapAllowed)
{
    JsonValue key = member(payload, "key");
    JsonValue value = member(payload, "value");
    if (settingsMapAllowed && key.isNull() && member(payload, "settings").isObject()) {
        const JsonObject& settings = member(payload, "settings").toObject();
        // One message becomes one event, so a map with no entries or with several cannot be
        // represented and is refused whole.
        if (settings.size() != 1)
            fail(QStringLiteral("legacy_settings_batch_requires_single_entry"));
        key = settings.members().front().first;
        value = settings.members().front().second;
    }
    SettingEntry entry{requiredLegacyText(key, QStringLiteral("setting key")), QString()};
    // Numbers and booleans are not converted, unlike keys. The value is kept as sent, untrimmed,
    // and may be empty.
    if (!value.isString())
        fail(QStringLiteral("invalid_setting_value"));
    entry.value = *value.stringPtr();
    return entry;
}

QuarantinedSyncEvent quarantined(const QString& code, const QString& hash, const std::optional<QString>& id)
{
    return QuarantinedSyncEvent{code, hash, id};
}

}  // namespace

// What `normalize` hands to `prepareLegacy`: everything the event needs except its version, source
// and id.
struct DefaultSyncInboundAdapter::Normalized {
    Type type = Type::patient;
    QString entityId;
    SyncAction action = SyncAction::upsert;
    JsonObject payload;
    // In order of preference. If none is usable, `prepareLegacy` falls back to the receive time
    // and then the source time.
    QList<JsonValue> timestampCandidates;
    // When set, it overrides the candidates and both fallback times.
    std::optional<std::int64_t> fixedPhysicalMicros;
    SyncApplyPolicy policy = SyncApplyPolicy::versioned;
};

// The system clock is wrapped with a deleter that does nothing, because this object does not own
// it. The local trust is held as a plain pointer, so one passed in must outlive the adapter.
DefaultSyncInboundAdapter::DefaultSyncInboundAdapter(std::shared_ptr<const Clock> clock,
                                                     QList<ClinicalResourceSupport> clinicalResourceSupports,
                                                     const ClinicalResourceCapabilityLocalTrust* localTrust)
    : _clock(clock ? std::move(clock) : std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {})),
      _supports(std::move(clinicalResourceSupports)),
      _localTrust(localTrust ? localTrust : &ClinicalResourceCapabilityLocalTrust::shared()),
      _verifier(std::make_unique<ClinicalResourceCapabilityVerifier>())
{
}

// Defined here, where the verifier is a complete type; the header only declares it, and a
// unique_ptr cannot delete an incomplete type.
DefaultSyncInboundAdapter::~DefaultSyncInboundAdapter() = default;

bool DefaultSyncInboundAdapter::isSharedSettingKey(const QString& key) { return SyncSharedSettingKeys::isShared(key); }

bool DefaultSyncInboundAdapter::isSafeRelativePath(const QString& path)
{
    if (path.isEmpty() || path.contains(QChar(u'\0')))
        return false;
    // Backslashes are turned into slashes first, so the checks below treat "..\x" the same as
    // "../x".
    const QString normal = QString(path).replace(u'\\', u'/');
    if (normal.startsWith(u'/'))
        return false;
    // Catches "C:x" as well as "C:/x", since neither is relative to the folder the caller has in
    // mind.
    if (normal.size() >= 2 && normal.at(0).isLetter() && normal.at(1) == u':')
        return false;
    // Compares whole segments: "a/../b" is refused, while "a..b" is an ordinary name and passes.
    for (const QStringView segment : QStringView(normal).split(u'/'))
        if (segment == QLatin1String(".."))
            return false;
    return true;
}

// Lets a quarantine carry a hash even when the input has no canonical JSON. All such inputs share
// one hash, so it does not tell them apart.
QString DefaultSyncInboundAdapter::bestEffortHash(const JsonValue& value)
{
    try {
        return SyncCanonicalJson::sha256Hex(value);
    } catch (const FormatError&) {
    } catch (const ArgumentError&) {
    }
    return sha256Hex(QByteArrayLiteral("unhashable-sync-input"));
}

// A negative clock is an error of this device, not of the message: `prepareLegacy` has no handler
// for StateError, so it reaches the caller instead of becoming a quarantine.
std::int64_t DefaultSyncInboundAdapter::nowMicros() const
{
    const std::int64_t now = _clock->now().micros();
    if (now < 0)
        throw StateError(QStringLiteral("Sync adapter clock must be nonnegative."));
    return now;
}

// The primary tenant is in the set whether or not it is listed among the aliases, and duplicates
// collapse. One malformed alias fails the whole message.
QSet<QString> DefaultSyncInboundAdapter::acceptedTenants(const AuthenticatedSyncContext& context) const
{
    QSet<QString> accepted{canonicalRequired(context.primaryTenantNamespace(), QStringLiteral("primary_tenant_invalid"))};
    for (const QString& alias : context.acceptedTenantNamespaces())
        accepted.insert(canonicalRequired(alias, QStringLiteral("accepted_tenant_invalid")));
    return accepted;
}

// Built anew for each message, because it is bound to that context's tenants.
std::unique_ptr<SyncPayloadValidator> DefaultSyncInboundAdapter::validator(const AuthenticatedSyncContext& context,
                                                                           const QSet<QString>& accepted) const
{
    // The same dental admission chain as the apply engine's validator: a clinical resource the
    // chain refuses is quarantined here, with the chain's code, before it is handed on.
    return std::make_unique<SyncPayloadValidator>(accepted, _supports, &DefaultSyncInboundAdapter::isSafeRelativePath,
                                                  &DefaultSyncInboundAdapter::isSharedSettingKey,
                                                  context.primaryTenantNamespace(), _clock,
                                                  &DentalClinicalResourceReaders::validateDecoded);
}

// Returns at once unless the record writes a capability setting. For those, the receipt must be a
// string, its setting key must yield a signed identity, a trusted key must exist for the source
// device, and the receipt must verify at the current time. Each failure gives the same code, so
// the quarantine does not show which step refused it.
void DefaultSyncInboundAdapter::validateCapabilityReceipt(const AuthenticatedSyncContext& context,
                                                          const QSet<QString>& accepted,
                                                          const SyncEventRecord& record) const
{
    if (record.entityType() != Type::sharedSetting || record.action() != SyncAction::upsert
        || !ClinicalResourceCapabilityCodec::isSettingKey(record.entityId()))
        return;
    const QString untrusted = QStringLiteral("clinical_resource_capability_untrusted");
    const JsonValue& value = record.payload().value(QStringLiteral("value"));
    if (!value.isString())
        fail(untrusted);
    const auto identity = ClinicalResourceCapabilityCodec::signedSettingIdentity(record.entityId());
    if (!identity)
        fail(untrusted);
    // The key is looked up for the device the record names as its source, so another device's key
    // does not serve.
    const auto key = ClinicalResourceCapabilityTrust::trustedCapabilityKey(context.admissionRegistry(),
                                                                           record.sourceDeviceId(), *_localTrust);
    if (!key)
        fail(untrusted);
    // signedSettingIdentity gives (device id, tenant namespace).
    if (!_verifier->verifyCanonical(accepted, *value.stringPtr(), record.sourceDeviceId(), identity->second,
                                    _clock->now(), *key))
        fail(untrusted);
}

// Decodes first, then checks identity, peer, admission, payload and capability receipt in that
// order; the first refusal decides the code.
SyncInboundPreparation DefaultSyncInboundAdapter::prepareV2(const AuthenticatedSyncContext& context,
                                                            const JsonValue& envelope) const
{
    const JsonObject* object = envelope.objectPtr();
    const JsonValue* payload = object ? object->find(QStringLiteral("payload")) : nullptr;
    // Worked out before anything can fail, so each quarantine below has a hash to report. It
    // covers the payload when there is one, otherwise the whole envelope.
    const QString hash = bestEffortHash(payload && !payload->isNull() ? *payload : envelope);
    const std::optional<QString> eventId = object ? stableEventId(object->value(QStringLiteral("id"))) : std::nullopt;
    try {
        const QSet<QString> accepted = acceptedTenants(context);
        const SyncEventRecord record = SyncEventCodec::decodeV2(envelope, accepted);
        // An identity is not repaired here, since that would alter an event that already has its
        // id. A patient sent as "42" would become "P42", so the two differ and the event is
        // refused.
        if (canonicalIdentity(record.entityType(), record.entityId()) != record.entityId()
            || containsControl(record.sourceDeviceId()))
            fail(QStringLiteral("noncanonical_v2_identity"));
        // Over LAN the delivering peer must be known and must be the event's own source, so one
        // device cannot pass on another's event. Other transports skip this comparison.
        if (context.transport() == SyncTransport::lan) {
            const auto peer =
                canonicalOptional(context.authenticatedPeerDeviceId(), QStringLiteral("authenticated_peer_invalid"));
            if (!peer)
                fail(QStringLiteral("authenticated_peer_missing"));
            if (record.sourceDeviceId() != *peer)
                fail(QStringLiteral("source_auth_mismatch"));
        }
        // `admit` gives a refusal code, or nothing when the device is admitted.
        if (const auto verdict = context.admissionRegistry().admit(record.sourceDeviceId()))
            fail(*verdict);
        // Handled separately from the outer handlers to keep the validator's own code and, where
        // it supplies one, its payload hash.
        try {
            validator(context, accepted)->validate(record);
        } catch (const SyncValidationFailure& failure) {
            return quarantined(failure.code(), failure.payloadHash().value_or(hash), eventId);
        }
        validateCapabilityReceipt(context, accepted, record);
        return PreparedSyncEvent{record, SyncApplyPolicy::versioned};
    } catch (const PreparationFailure& failure) {
        return quarantined(failure.code, hash, eventId);
    } catch (const FormatError&) {
        return quarantined(QStringLiteral("invalid_v2_envelope"), hash, eventId);
    } catch (const ArgumentError&) {
        return quarantined(QStringLiteral("invalid_v2_envelope"), hash, eventId);
    }
}

// Builds the payload from the key and value alone, so other fields of the message are dropped. The
// candidate time may be null; `prepareLegacy` then uses a fallback time.
DefaultSyncInboundAdapter::Normalized DefaultSyncInboundAdapter::settingUpsert(const QString& key, const QString& value,
                                                                               const JsonValue& candidate) const
{
    const QString id = canonicalIdentity(Type::sharedSetting, key);
    checkSettingKey(id);
    Normalized n;
    n.type = Type::sharedSetting;
    n.entityId = id;
    n.action = SyncAction::upsert;
    n.payload = JsonObject{{QStringLiteral("key"), id}, {QStringLiteral("value"), value}};
    n.timestampCandidates = {candidate};
    return n;
}

// Unlike an upsert, a delete must carry its own time: the receive time is no substitute. The
// payload holds the rendered time and the candidate list the raw one, both from `deletedAt`.
DefaultSyncInboundAdapter::Normalized DefaultSyncInboundAdapter::settingDelete(const AuthenticatedSyncContext& context,
                                                                               const QString& key,
                                                                               const JsonValue& deletedAt) const
{
    const QString id = canonicalIdentity(Type::sharedSetting, key);
    checkSettingKey(id);
    if (!usable(deletedAt))
        fail(QStringLiteral("stable_time_missing"));
    Normalized n;
    n.type = Type::sharedSetting;
    n.entityId = id;
    n.action = SyncAction::delete_;
    n.payload = SyncPayloadContracts::encodeDelete(renderedLegacyTimestamp(context, deletedAt), id, Type::sharedSetting,
                                                   std::nullopt, 1);
    n.timestampCandidates = {deletedAt};
    return n;
}

// Maps a legacy message to one entity, action and payload. The setting messages are tried first,
// each with its own rules; the remaining names go through the route table.
DefaultSyncInboundAdapter::Normalized DefaultSyncInboundAdapter::normalize(const AuthenticatedSyncContext& context,
                                                                           const QString& type,
                                                                           const JsonObject& payload) const
{
    if (type.isEmpty() || !TextUtils::isCanonical(type))
        fail(QStringLiteral("legacy_event_type_invalid"));
    // The time is fixed at 0 and the policy set to fill gaps only, so a batch entry does not
    // compete as a fresh change. With the time fixed, the same entry delivered again also gets the
    // same id.
    if (type == QLatin1String("SETTINGS_BATCH")) {
        const SettingEntry entry = legacySettingEntry(payload, true);
        Normalized n = settingUpsert(entry.key, entry.value, JsonValue());
        n.timestampCandidates.clear();
        n.fixedPhysicalMicros = 0;
        n.policy = SyncApplyPolicy::fillMissingOnly;
        return n;
    }
    if (type == QLatin1String("doctor_profile_update")) {
        const JsonValue& profile = member(payload, "doctor_profile");
        if (!profile.isString())
            fail(QStringLiteral("invalid_setting_value"));
        return settingUpsert(QStringLiteral("doctor_profile"), *profile.stringPtr(), member(payload, "updated_at"));
    }
    // Becomes a write of the `ratings_cleared_at` setting, not a series of rating deletes. The
    // clearing time serves both as the setting's value and as the version's time.
    if (type == QLatin1String("rating_delete_all")) {
        const JsonValue& cleared = member(payload, "cleared_at");
        if (!usable(cleared))
            fail(QStringLiteral("stable_time_missing"));
        return settingUpsert(QStringLiteral("ratings_cleared_at"), renderedLegacyTimestamp(context, cleared), cleared);
    }
    const bool settingUpdate = type == QLatin1String("setting_update");
    // Must come before the plain update below: a `setting_update` with a usable `deleted_at` is a
    // delete, even when it also carries a value.
    if (type == QLatin1String("delete_setting") || (settingUpdate && usable(member(payload, "deleted_at")))) {
        const QString key = requiredLegacyText(member(payload, "key"), QStringLiteral("setting key"));
        return settingDelete(context, key, member(payload, "deleted_at"));
    }
    if (settingUpdate || type == QLatin1String("upsert_setting")) {
        const SettingEntry entry = legacySettingEntry(payload, false);
        return settingUpsert(entry.key, entry.value, member(payload, "updated_at"));
    }

    const auto route = legacyRoute(type);
    if (!route)
        fail(QStringLiteral("unsupported_legacy_event"));
    // The aliases and the canonical id are added to a copy, leaving the caller's payload
    // untouched.
    JsonObject copy = payload;
    // The patient number stands in only when neither spelling of the patient id is present. A key
    // that is present but null still counts as present.
    if (route->type == Type::document && !copy.contains(QStringLiteral("patient_id"))
        && !copy.contains(QStringLiteral("patientId")) && copy.contains(QStringLiteral("patient_number")))
        copy.insert(QStringLiteral("patient_id"), copy.value(QStringLiteral("patient_number")));
    if (route->type == Type::messageLog && !copy.contains(QStringLiteral("sync_id"))
        && !copy.contains(QStringLiteral("syncId")) && copy.contains(QStringLiteral("id")))
        copy.insert(QStringLiteral("sync_id"), copy.value(QStringLiteral("id")));

    Normalized n;
    n.type = route->type;
    n.action = route->action;
    n.entityId = canonicalIdentity(route->type, legacyEntityId(route->type, copy));
    n.timestampCandidates = timestampCandidates(route->type, route->action, copy);
    if (route->action == SyncAction::delete_) {
        // Checked here so that a delete without a time is refused, before `prepareLegacy` could
        // date it by its arrival.
        const auto deletedAt = firstUsable(n.timestampCandidates);
        if (!deletedAt)
            fail(QStringLiteral("stable_time_missing"));
        n.payload = SyncPayloadContracts::encodeDelete(renderedLegacyTimestamp(context, *deletedAt), n.entityId,
                                                       route->type, std::nullopt, 1);
        return n;
    }
    const QString idField = SyncPayloadContracts::canonicalIdField(route->type);
    // Set before encoding so the encoder sees the canonical identity, and again afterwards so the
    // payload's id equals `entityId` whatever the encoder wrote.
    copy.insert(idField, n.entityId);
    JsonObject encoded = SyncPayloadContracts::encodeUpsert(route->type, rowOf(copy), 1);
    encoded.insert(idField, n.entityId);
    // A bill, appointment or document points at its patient, so that reference needs the same form
    // as the patient's own identity. A bill for patient 42 ends up with "P42"; without this it
    // would not match.
    const char* foreign = route->type == Type::bill ? "patientId"
                          : route->type == Type::appointment || route->type == Type::document ? "patient_id"
                                                                                               : nullptr;
    if (foreign) {
        const QString field = QString::fromLatin1(foreign);
        if (const JsonValue* v = encoded.find(field); v && !v->isNull())
            encoded.insert(field, canonicalPatientIdentity(*v));
    }
    // Rewrites the times in one form, so equal instants written differently do not give different
    // hashes. Missing and blank fields are left as they are.
    for (const char* name : {"created_at", "updated_at", "rated_at", "sent_at"}) {
        const QString field = QString::fromLatin1(name);
        if (const JsonValue* v = encoded.find(field); v && usable(*v))
            encoded.insert(field, renderedLegacyTimestamp(context, *v));
    }
    n.payload = std::move(encoded);
    return n;
}

// Builds a full event from a message that has no version or id. Both are derived from the context
// and the normalised payload, so their inputs and order decide whether a repeated delivery is
// recognised.
SyncInboundPreparation DefaultSyncInboundAdapter::prepareLegacy(const AuthenticatedSyncContext& context,
                                                                const QString& messageType,
                                                                const JsonObject& payload) const
{
    // The hash of the raw payload, reported if a step up to and including `normalize` fails; the
    // normalised payload's hash replaces it afterwards.
    QString hash = bestEffortHash(payload);
    std::optional<QString> eventId;
    try {
        const QSet<QString> accepted = acceptedTenants(context);
        // The authenticated peer is preferred, with the source reference used when no peer is
        // given. A malformed peer fails at once and does not fall through.
        auto source = canonicalOptional(context.authenticatedPeerDeviceId(), QStringLiteral("stable_source_invalid"));
        if (!source)
            source = canonicalOptional(context.sourceReference(), QStringLiteral("stable_source_invalid"));
        if (!source)
            fail(QStringLiteral("stable_source_missing"));

        const Normalized n = normalize(context, messageType, payload);
        // Taken after normalising, so a patient delete for "42" and one for "P42" with the same
        // time share a hash and, from the same source, an id.
        hash = SyncCanonicalJson::sha256Hex(n.payload);

        // The version's time: the message's own time when it carries one, so that the same
        // message delivered again keeps its id and version (a duplicate) and an older message
        // delivered late never outranks a newer one; the authenticated receive time (then the
        // source's time) only when the message has no time of its own. The id holds the time
        // whenever the time is not the message's own, so a value changed back to an earlier
        // one is a new event, never a collision with the first.
        const auto own = firstUsable(n.timestampCandidates);
        std::int64_t physical = 0;
        bool receiveTimed = false;
        if (n.fixedPhysicalMicros) {
            physical = *n.fixedPhysicalMicros;
        } else if (own) {
            physical = parseLegacyTimestamp(context, *own).micros();
        } else if (context.authenticatedReceiveTime()) {
            physical = context.authenticatedReceiveTime()->micros();
            receiveTimed = true;
        } else if (context.sourceTimestamp()) {
            physical = context.sourceTimestamp()->micros();
        } else {
            fail(QStringLiteral("stable_time_missing"));
        }
        if (physical < 0)
            fail(QStringLiteral("legacy_timestamp_before_epoch"));
        const std::int64_t now = nowMicros();
        // The limit is 86,400,000,000 microseconds, or 24 hours: a time 23 hours ahead passes,
        // exactly 24 passes, and 25 is refused. Both numbers are known to be nonnegative here, so
        // the subtraction cannot overflow.
        if (physical > now && physical - now > kMaxFutureSkewMicros)
            fail(QStringLiteral("future_version"));

        // Hashing gives the source a fixed length and keeps its separators out of the strings
        // joined below.
        const QString sourceHash = sha256Hex(source->toUtf8());
        const QString transport = syncTransportName(context.transport());
        const QString transportTag = transport + QStringLiteral("_v1");
        const QString legacySource = QStringLiteral("legacy-v1:") + transport + u':' + sourceHash + u':' + hash;
        // An upsert and a delete stamped with the same microsecond get different versions, 0 and 1
        // in the logical part.
        const std::int64_t logical = n.action == SyncAction::delete_ ? 1 : 0;
        const SyncVersion version(physical, logical, legacySource);
        // The id depends on these parts, their order and the separator. Changing any of them gives
        // new ids to messages already received, so a redelivery would no longer be recognised as a
        // duplicate.
        const QStringList parts{receiveTimed ? QStringLiteral("tessaro-sync-legacy-v1-receive-time")
                                             : QStringLiteral("tessaro-sync-legacy-v1"),
                                context.primaryTenantNamespace(),
                                transportTag,
                                sourceHash,
                                n.type.entityType(),
                                n.entityId,
                                n.action.action(),
                                QString::number(physical),
                                QString::number(logical),
                                hash};
        // Stored in the outer variable so that a quarantine from validation onwards carries the
        // id; earlier failures report none.
        eventId = sha256Hex(parts.join(u'|').toUtf8());
        const SyncEventRecord record(*eventId, n.type, n.entityId, n.action, version, legacySource, 1, n.payload);
        // As in `prepareV2`, the validator's own code and hash are kept.
        try {
            validator(context, accepted)->validate(record);
        } catch (const SyncValidationFailure& failure) {
            return quarantined(failure.code(), failure.payloadHash().value_or(hash), eventId);
        }
        // The policy comes from `normalize`: filling gaps for a settings batch, versioned for the
        // other messages.
        return PreparedSyncEvent{record, n.policy};
    } catch (const PreparationFailure& failure) {
        return quarantined(failure.code, hash, eventId);
    } catch (const FormatError&) {
        return quarantined(QStringLiteral("invalid_legacy_payload"), hash, eventId);
    } catch (const ArgumentError&) {
        return quarantined(QStringLiteral("invalid_legacy_payload"), hash, eventId);
    }
}
