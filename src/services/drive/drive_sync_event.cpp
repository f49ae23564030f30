/*
 * Converts Drive sync events between three forms: a local outbox row, the struct and the JSON
 * object. fromOutboxRow is strict, since it decides what may leave this device: it throws on a row
 * that contradicts itself, and holds rows with a version or source device to many more checks than
 * older ones. fromJson is lenient and fills defaults for most missing members. toJson and fromJson
 * use the same member names, so a rename must be made in both.
 */
#include "services/drive/drive_sync_event.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "services/sync/sync_action.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_entity_type.h"
#include "services/sync/sync_epoch_unit.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_version.h"
#include "storage/sql_row.h"

#include <QRegularExpression>

namespace {

// Returns none for blank or unparsable text instead of throwing, so each caller picks its own
// fallback or error. With requireZone, "2024-05-01T10:00:00Z" and an ending of "+02:00" pass,
// while the same time without a zone gives none.
std::optional<Instant> parseTime(const QString& text, bool requireZone)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    if (requireZone) {
        static const QRegularExpression zone(QStringLiteral("(Z|[+-]\\d{2}:?\\d{2})$"));
        if (!zone.match(trimmed).hasMatch())
            return std::nullopt;
    }
    try {
        return SyncLegacyTimestamp::parseUtc(JsonValue(trimmed), SyncEpochUnit::rejectNumeric);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// An absent column and an SQL NULL both read as empty text, so rows without the newer columns can
// still be handled.
QString columnText(const SqlRow& row, const char* name)
{
    const QString column = QString::fromLatin1(name);
    if (!row.contains(column))
        return {};
    const SqlValue& v = row.value(column);
    return v.isNull() ? QString() : v.toText();
}

// Text of only white space counts as empty. With canonical set, white space around the value is
// refused rather than trimmed, because a trimmed value would no longer be the one stored.
QString required(const SqlRow& row, const char* name, bool canonical)
{
    const QString text = columnText(row, name);
    if (text.trimmed().isEmpty())
        throw FormatError(QStringLiteral("Drive outbox event has an empty ") + QLatin1String(name) + u'.');
    if (canonical && text != text.trimmed())
        throw FormatError(QStringLiteral("Drive outbox event has a non-canonical ") + QLatin1String(name) + u'.');
    return text;
}

// Accepts a lower-case UUID with dashes or 64 lower-case hex characters. Upper case is refused
// because the namespace goes into the event id, where other spelling would give another id.
bool isCanonicalNamespace(const QString& ns)
{
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return uuid.match(ns).hasMatch() || hex.match(ns).hasMatch();
}

}  // namespace

// Lets scalar members arrive as text or as a number: 7 becomes "7" and true becomes "true". Null,
// lists and objects become empty text.
QString DriveSyncEvent::textOf(const JsonValue& value)
{
    if (const QString* s = value.stringPtr())
        return *s;
    if (value.isInteger())
        return QString::number(value.toInteger());
    if (value.isNumber() || value.type() == JsonValue::Type::Bool)
        return QString::fromUtf8(JsonWriter::write(value));
    return {};
}

JsonObject DriveSyncEvent::toJson() const
{
    JsonObject json;
    json.insert(QStringLiteral("schema_version"), JsonValue(schemaVersion));
    json.insert(QStringLiteral("id"), JsonValue(id));
    json.insert(QStringLiteral("license_code"), JsonValue(licenseCode));
    json.insert(QStringLiteral("source_device_id"), JsonValue(sourceDeviceId));
    json.insert(QStringLiteral("action"), JsonValue(action));
    json.insert(QStringLiteral("entity_type"), JsonValue(entityType));
    json.insert(QStringLiteral("entity_id"), JsonValue(entityId));
    json.insert(QStringLiteral("payload"), JsonValue(payload));
    json.insert(QStringLiteral("created_at"), JsonValue(createdAt.toIsoString()));
    if (version)
        json.insert(QStringLiteral("version"), JsonValue(*version));
    return json;
}

DriveSyncEvent DriveSyncEvent::fromJson(const JsonObject& json)
{
    DriveSyncEvent e;
    bool ok = false;
    const int schema = textOf(json.value(QStringLiteral("schema_version"))).toInt(&ok);
    // Both 3 and "3" give 3; a missing, unreadable or out-of-range number counts as schema 1.
    e.schemaVersion = ok ? schema : 1;
    e.id = textOf(json.value(QStringLiteral("id")));
    e.licenseCode = textOf(json.value(QStringLiteral("license_code")));
    e.sourceDeviceId = textOf(json.value(QStringLiteral("source_device_id")));
    e.action = textOf(json.value(QStringLiteral("action")));
    e.entityType = textOf(json.value(QStringLiteral("entity_type")));
    e.entityId = textOf(json.value(QStringLiteral("entity_id")));
    // A missing payload leaves the empty object, but one that is present must be an object, so an
    // explicit null throws.
    if (json.contains(QStringLiteral("payload"))) {
        const JsonValue& payload = json.value(QStringLiteral("payload"));
        if (!payload.isObject())
            throw FormatError(QStringLiteral("Drive sync event payload must be a JSON object."));
        e.payload = payload.toObject();
    }
    e.createdAt = parseTime(textOf(json.value(QStringLiteral("created_at"))), false).value_or(Instant());
    // Presence decides, not content: an explicit null gives a version that is set but empty, and
    // toJson then writes the member again.
    if (json.contains(QStringLiteral("version")))
        e.version = textOf(json.value(QStringLiteral("version")));
    return e;
}

// Checks run from the envelope to the payload and then, for rows with a version or source, to the
// links between them. Faults in the row mostly surface as FormatError, while unusable tenant
// namespaces raise ArgumentError because they come from the caller and not from the row.
DriveSyncEvent DriveSyncEvent::fromOutboxRow(const SqlRow& row, Instant nowUtc, const QString& deviceId,
                                             const QString& clinicCode, const QStringList& tenantNamespaces)
{
    DriveSyncEvent e;
    e.id = required(row, "id", true);
    e.action = required(row, "action", true);
    e.entityType = required(row, "entity_type", true);
    e.entityId = required(row, "entity_id", true);
    const bool hasVersion = row.contains(QStringLiteral("version")) && !row.value(QStringLiteral("version")).isNull();
    const bool hasSource =
        row.contains(QStringLiteral("source_device_id")) && !row.value(QStringLiteral("source_device_id")).isNull();
    // Either column is enough, so a half-filled row is held to the strict rules and fails there
    // instead of passing as an older row. An empty text that is not NULL counts as filled too.
    const bool v2 = hasVersion || hasSource;
    const QString versionText = columnText(row, "version");
    const QString sourceText = columnText(row, "source_device_id");

    const QString payloadText = required(row, "payload", false);
    const JsonReader::Result decoded = JsonReader::read(payloadText.toUtf8());
    if (!decoded.ok())
        throw FormatError(QStringLiteral("Drive outbox payload is not valid JSON."));
    if (!decoded.value.isObject())
        throw FormatError(QStringLiteral("Drive outbox payload must be a JSON object."));
    JsonObject payload = decoded.value.toObject();
    const QString storedHash = columnText(row, "payload_hash").trimmed();
    // The hash is taken over the canonical JSON of the payload as stored, so this must run before
    // the patient rewrite below changes the content. Rows without a hash skip the check.
    if (!storedHash.isEmpty() && SyncCanonicalJson::sha256Hex(JsonValue(payload)) != storedHash)
        throw FormatError(QStringLiteral("Drive outbox payload hash does not match its stored content."));

    // Older patient rows may name the national id in camel case; a hash-bound one cannot be
    // rewritten and waits for repair.
    if (e.entityType == QLatin1String("patient") && payload.contains(QStringLiteral("nationalId"))) {
        if (v2 || !storedHash.isEmpty())
            throw FormatError(QStringLiteral("Hash-bound Drive outbox patient identity requires quarantine."));
        const JsonValue camel = payload.value(QStringLiteral("nationalId"));
        JsonObject rewritten;
        for (const auto& [key, value] : payload)
            if (key != QLatin1String("nationalId"))
                rewritten.insert(key, value);
        // An existing national_id wins and the camel-case value is dropped; otherwise
        // {"nationalId": "7"} becomes {"national_id": "7"}.
        if (!rewritten.contains(QStringLiteral("national_id")))
            rewritten.insert(QStringLiteral("national_id"), camel);
        payload = rewritten;
    }

    if (v2) {
        if (versionText.isEmpty() || sourceText.isEmpty() || versionText != versionText.trimmed()
            || sourceText != sourceText.trimmed())
            throw FormatError(QStringLiteral("A v2 Drive outbox event requires canonical version/source fields."));
        std::optional<SyncVersion> version;
        try {
            version = SyncVersion::parse(versionText);
        } catch (const std::exception&) {
        }
        // Encoding the parsed version must give back the stored text, so a different spelling of
        // the same version is refused. A parse failure leaves version empty and ends in the same
        // error.
        if (!version || version->encode() != versionText)
            throw FormatError(QStringLiteral("A v2 Drive outbox event requires a canonical sync version."));
        if (version->sourceDeviceId() != sourceText)
            throw FormatError(QStringLiteral("Drive outbox version and source device do not match."));
        const SyncAction action = SyncAction::parse(e.action);
        const SyncEntityType type = SyncEntityType::parse(e.entityType);
        if (tenantNamespaces.isEmpty())
            throw ArgumentError(QStringLiteral("tenantNamespaces"),
                                QStringLiteral("Canonical tenant namespaces are required for v2 Drive events."));
        // Every namespace is checked before the id is compared, so one malformed entry fails the
        // call even if another entry would match.
        for (const QString& ns : tenantNamespaces)
            if (!isCanonicalNamespace(ns))
                throw ArgumentError(QStringLiteral("tenantNamespaces"),
                                    QStringLiteral("Canonical tenant namespaces are required for v2 Drive events."));
        bool matched = false;
        // The id is recomputed from action, source, entity, type, namespace and version. Matching
        // under one of the namespaces is enough; a change to any of those fields in the row breaks
        // the match.
        for (const QString& ns : tenantNamespaces)
            if (SyncEventStore::eventIdFor(action, sourceText, e.entityId, type, ns, *version) == e.id)
                matched = true;
        if (!matched)
            throw FormatError(QStringLiteral("A v2 Drive outbox event has a mismatched deterministic ID."));
        if (payload.isEmpty())
            throw FormatError(QStringLiteral("A v2 Drive outbox event requires a nonempty payload."));
        SyncPayloadContracts::checkForStorage(action, type, payload);
        const QString idField = SyncPayloadContracts::canonicalIdField(type);
        const JsonValue& idValue = payload.value(idField);
        // Ties the content to the envelope: a payload describing entity "b" cannot travel under
        // entity id "a".
        if (!idValue.isString() || *idValue.stringPtr() != e.entityId)
            throw FormatError(QStringLiteral("Drive outbox payload ") + idField
                              + QStringLiteral(" must match its envelope entity ID."));
        const JsonValue& deletedAt = payload.value(QStringLiteral("deleted_at"));
        // An absent deleted_at and an explicit null both pass as live.
        if (e.action == QLatin1String("upsert") && !deletedAt.isNull())
            throw FormatError(QStringLiteral("A v2 Drive upsert must describe a live entity."));
        if (e.action == QLatin1String("delete")) {
            const QString text = deletedAt.isString() ? *deletedAt.stringPtr() : QString();
            // The zone is required because a time without one would not name a definite moment on
            // other devices.
            if (text.isEmpty() || text != text.trimmed() || !parseTime(text, true))
                throw FormatError(QStringLiteral("A v2 Drive delete requires a valid UTC deleted_at."));
        }
        const std::optional<Instant> created = parseTime(required(row, "created_at", false), true);
        if (!created)
            throw FormatError(QStringLiteral("A v2 Drive outbox event requires a valid UTC created_at."));
        // Compared to the microsecond, so a created_at rounded to milliseconds matches only if the
        // version's clock has no finer digits.
        if (created->micros() != version->physicalMicros())
            throw FormatError(QStringLiteral("Drive outbox created_at must match its sync version clock."));
        e.createdAt = *created;
        // Rows with a version go out as schema 3, and older rows as schema 1 without a version
        // member.
        e.schemaVersion = 3;
        e.version = versionText;
    } else {
        // Older rows may lack a usable time or a zone; the caller's current time then stands in
        // instead of an error.
        e.createdAt = parseTime(columnText(row, "created_at"), false).value_or(nowUtc);
        e.schemaVersion = 1;
    }
    e.licenseCode = clinicCode;
    // The fallback to this device applies only to older rows, since the strict branch has already
    // refused an empty source.
    e.sourceDeviceId = sourceText.isEmpty() ? deviceId : sourceText;
    e.payload = payload;
    return e;
}
