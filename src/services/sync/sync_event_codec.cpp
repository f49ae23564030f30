/*
 * Turns sync event records into v2 envelope JSON and back, refusing bad input with FormatError.
 * Encoding runs validateRecord, gathers the nine members in envelopeOf and hands them to the
 * canonical writer. Decoding from bytes parses under size and depth limits, then decodeV2 checks
 * the key set, the member types, the record, created_at and the tenant, whose proof is the
 * recomputed event id. encodeV2Receivable joins both directions for a local event: it encodes,
 * then makes those receiver checks that encoding has not settled. The order of the checks decides
 * which refusal a caller sees, so moving one changes the reported error.
 */
#include "services/sync/sync_event_codec.h"

#include "runtime/format_error.h"
#include "runtime/json_value.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/registry/registry_bounded_json.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_json_wire_preflight.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync/sync_payload_contracts.h"

#include <algorithm>

namespace {
[[noreturn]] void fail(const QString& message) { throw FormatError(message); }
// Reads the literal as Latin-1, so a message with other characters has to go through the QString
// overload.
[[noreturn]] void fail(const char* message) { throw FormatError(QString::fromLatin1(message)); }

// The writer and the reader share these keys. encodeV2Receivable spells payload and schema_version
// once more as raw bytes, so a change to either has to be made there too.
const QString kSchemaVersion = QStringLiteral("schema_version");
const QString kId = QStringLiteral("id");
const QString kSource = QStringLiteral("source_device_id");
const QString kAction = QStringLiteral("action");
const QString kEntityType = QStringLiteral("entity_type");
const QString kEntityId = QStringLiteral("entity_id");
const QString kVersion = QStringLiteral("version");
const QString kCreatedAt = QStringLiteral("created_at");
const QString kPayload = QStringLiteral("payload");
const QString kDeletedAt = QStringLiteral("deleted_at");

// Upper-case digits are refused because decodeV2 compares the id as exact text with a freshly
// computed hash.
bool isEventId(const QString& id)
{
    return id.size() == 64 && std::all_of(id.begin(), id.end(), [](QChar c) {
        return (c.unicode() >= u'0' && c.unicode() <= u'9') || (c.unicode() >= u'a' && c.unicode() <= u'f');
    });
}

// Sorts its own copy, so the message does not depend on the order of the envelope's members: b and
// a give "[a, b]", and no items give "[]".
QString sortedList(QStringList items)
{
    std::sort(items.begin(), items.end(), [](const QString& a, const QString& b) { return TextUtils::lessUtf16(a, b); });
    return u'[' + items.join(QStringLiteral(", ")) + u']';
}

void validateDeletedAt(const SyncEventRecord& record)
{
    static const QString kRefusal = QStringLiteral("A sync delete requires a canonical UTC deleted_at.");
    const JsonValue& deletedAt = record.payload().value(kDeletedAt);
    const QString* text = deletedAt.stringPtr();
    if (!text || *text != TextUtils::trim(*text))
        fail(kRefusal);
    // A FormatError from the parser passes through as it is, so an unreadable time is reported
    // differently from a readable one in the wrong form.
    const Instant instant = SyncLegacyTimestamp::parseUtc(deletedAt, SyncEpochUnit::rejectNumeric);
    // The text itself must be the canonical rendering; another spelling of the same instant is
    // refused.
    if (!SyncLegacyTimestamp::isCanonicalUtcRendering(*text, instant))
        fail(kRefusal);
}

// The checks every envelope passes in both directions, in this order. The payload contracts
// are left out only for a caller that has run them on this very record.
void validateRecord(const SyncEventRecord& record, bool payloadContractsChecked = false)
{
    // SyncEntityType::parse accepts batch_manifest, so a decoded envelope of that kind gets this
    // far and is stopped here, before the payload contracts run.
    if (record.entityType() == SyncEntityType::batchManifest)
        fail("Batch manifests require the signed canonical event codec.");
    if (record.schemaVersion() < 2)
        fail("Sync schema version must be at least 2.");
    if (!isEventId(record.id()))
        fail("Sync event ID must be 64 lowercase hexadecimal characters.");
    if (!TextUtils::isCanonical(record.entityId()))
        fail("Sync entity ID is not canonical.");
    const SyncVersion& version = record.version();
    // The device is named twice, in source_device_id and inside the version, and the event id is
    // hashed over both. They have to agree, or one event would claim two origins.
    if (!TextUtils::isCanonical(record.sourceDeviceId()) || !TextUtils::isCanonical(version.sourceDeviceId())
        || record.sourceDeviceId() != version.sourceDeviceId() || version.physicalMicros() < 0
        || version.logical() < 0)
        fail("Sync source must be canonical and match the event version.");
    // Stays false when parse throws on the text that encode produced, so a failed parse and an
    // unequal result end in the same refusal.
    bool versionRoundTrips = false;
    try {
        versionRoundTrips = SyncVersion::parse(version.encode()) == version;
    } catch (const FormatError&) {
    }
    if (!versionRoundTrips)
        fail("Sync version is not canonical.");
    if (!payloadContractsChecked)
        SyncPayloadContracts::checkForStorage(record.action(), record.entityType(), record.payload(),
                                              record.schemaVersion());
    const QString idField = SyncPayloadContracts::canonicalIdField(record.entityType());
    // The field's name depends on the entity type. Without this test an envelope could name one
    // entity while its payload describes another.
    if (record.payload().value(idField) != JsonValue(record.entityId()))
        fail(QStringLiteral("Sync payload ") + idField + QStringLiteral(" must exactly match the entity ID."));
    if (record.action() == SyncAction::upsert) {
        // An explicit null passes; an empty string does not, since it is a value.
        if (!record.payload().value(kDeletedAt).isNull())
            fail("A sync upsert must be live.");
    } else {
        validateDeletedAt(record);
    }
}

// True when a real number stands anywhere in value.
bool containsReal(const JsonValue& value)
{
    // Walks the tree with its own stack instead of recursion. The pointers refer into value, which
    // must stay unchanged meanwhile. For {"a":[1,2.5]} the object is popped, then the array, then
    // 2.5, which ends the search before 1 is looked at.
    std::vector<const JsonValue*> pending{&value};
    while (!pending.empty()) {
        const JsonValue* v = pending.back();
        pending.pop_back();
        switch (v->type()) {
        case JsonValue::Type::Real:
            return true;
        case JsonValue::Type::Array:
            for (const JsonValue& item : v->arrayPtr()->values())
                pending.push_back(&item);
            break;
        case JsonValue::Type::Object:
            for (const auto& member : v->objectPtr()->members())
                pending.push_back(&member.second);
            break;
        default:
            break;
        }
    }
    return false;
}

// The result refers into envelope and is valid only as long as that object lives.
const QString& requireText(const JsonObject& envelope, const QString& key)
{
    if (const QString* s = envelope.value(key).stringPtr())
        return *s;
    fail(QStringLiteral("Sync event ") + key + QStringLiteral(" must be text."));
}
} // namespace

const QStringList& SyncEventCodec::envelopeKeys()
{
    static const QStringList keys = {kAction, kCreatedAt, kEntityId, kEntityType, kId,
                                     kPayload, kSchemaVersion, kSource, kVersion};
    return keys;
}

QString SyncEventCodec::createdAtFor(std::int64_t physicalMicros)
{
    // The limit itself is accepted on both sides. Negative times within it are rendered too; it is
    // validateRecord that refuses them for an event.
    if (physicalMicros > SyncLegacyTimestamp::maxRenderableMicros
        || physicalMicros < -SyncLegacyTimestamp::maxRenderableMicros)
        fail("Sync version timestamp is out of range.");
    return SyncLegacyTimestamp::canonicalUtcRendering(Instant::fromMicros(physicalMicros));
}

namespace {

// The envelope's members for a checked record (created_at from its version's time).
JsonObject envelopeOf(const SyncEventRecord& record)
{
    // The members are not listed in wire order; the canonical writer sorts them. createdAtFor can
    // still throw here, so a record that passed validateRecord may yet be refused for a time out
    // of range.
    return JsonObject{
        {kSchemaVersion, qint64(record.schemaVersion())},
        {kId, record.id()},
        {kSource, record.sourceDeviceId()},
        {kAction, record.action().action()},
        {kEntityType, record.entityType().entityType()},
        {kEntityId, record.entityId()},
        {kVersion, record.version().encode()},
        {kCreatedAt, SyncEventCodec::createdAtFor(record.version().physicalMicros())},
        {kPayload, record.payload()},
    };
}

}  // namespace

SyncEventCodec::EncodedEnvelope SyncEventCodec::encodeV2WithText(const SyncEventRecord& record)
{
    validateRecord(record);
    const JsonObject envelope = envelopeOf(record);
    // The text is written from the snapshot that is also returned, so the two parts of the result
    // describe the same value.
    const JsonValue snapshot = SyncCanonicalJson::snapshot(envelope);
    QByteArray text = SyncCanonicalJson::encodeUtf8(snapshot);
    return EncodedEnvelope{snapshot.toObject(), std::move(text)};
}

// Produces the text as well and drops it, so whatever the canonical writer refuses is refused here
// too.
JsonObject SyncEventCodec::encodeV2(const SyncEventRecord& record) { return encodeV2WithText(record).envelope; }

SyncEventCodec::ReceivableEnvelope SyncEventCodec::encodeV2Receivable(const SyncEventRecord& record,
                                                                      const QString& tenantNamespace,
                                                                      const LocalRecordFacts& facts)
{
    // The sender's side, as encodeV2WithText. The text is written straight from the envelope:
    // the canonical writer refuses exactly what a snapshot of it would.
    validateRecord(record, facts.payloadContractsChecked);
    const JsonObject envelope = envelopeOf(record);
    ReceivableEnvelope out;
    out.canonicalUtf8 = SyncCanonicalJson::encodeUtf8(envelope);
    const QByteArray& text = out.canonicalUtf8;

    // The receiver's side. The preflight is the receiver's own, over the same bytes. Past it,
    // every text is proper UTF-16 (a lone surrogate is the only thing the writer escapes that
    // it refuses), so keys stay distinct, and the strict reader gives back each string, integer
    // and literal as written: the decoded record equals this one, and the record checks,
    // created_at and the canonical limits give the verdicts they gave above. A real is read
    // back in full rather than argued about.
    SyncJsonWirePreflight::validate(text, maxEnvelopeBytes,
                                    {maxEnvelopeBracketDepth, maxEnvelopeBytes, maxEnvelopeBytes});
    if (containsReal(record.payload())) {
        // Called for its refusals; the decoded record is dropped. It makes the tenant checks of
        // the other branch itself and takes no notice of the facts.
        decodeV2Bytes(text, {tenantNamespace});
    } else {
        // Follows decodeV2's order, namespace first and id second. idDerivedForTenant saves the
        // hash but not this check.
        if (!TextUtils::isCanonical(tenantNamespace))
            fail("Accepted tenant namespaces must be canonical.");
        if (!facts.idDerivedForTenant
            && SyncEventStore::eventIdFor(record.action(), record.sourceDeviceId(), record.entityId(),
                                          record.entityType(), tenantNamespace, record.version())
                != record.id())
            fail("Sync event ID does not match an authenticated tenant.");
    }

    // The payload member follows the five text members before it, none of which can hold the
    // raw bytes ,"payload": (a quotation mark inside a text is escaped); the three members after
    // it are an integer and two texts, so the last ,"schema_version": is the payload's end.
    static constexpr QByteArrayView kPayloadKey = ",\"payload\":";
    static constexpr QByteArrayView kAfterPayload = ",\"schema_version\":";
    // Members inside the payload can spell either key again, which is why the start is searched
    // from the front and the end from the back.
    const qsizetype start = text.indexOf(kPayloadKey);
    const qsizetype end = text.lastIndexOf(kAfterPayload);
    // A missing end needs no test of its own: lastIndexOf then gives -1, which is below start plus
    // the key's length.
    if (start < 0 || end < start + kPayloadKey.size())
        throw StateError(QStringLiteral("sync_envelope_payload_not_found"));
    // Offsets count UTF-8 bytes. If the 11-byte payload key starts at byte 200 and the payload is
    // {"a":1}, the offset is 211, the next key starts at 218 and the size is 7.
    out.payloadOffset = start + kPayloadKey.size();
    out.payloadSize = end - out.payloadOffset;
    return out;
}

SyncEventRecord SyncEventCodec::decodeV2(const JsonValue& value, const QSet<QString>& acceptedTenantNamespaces)
{
    // The envelope and the text references taken below point into this local snapshot, so it has
    // to outlive them; the record is given its own copies.
    const JsonValue snapshot = SyncCanonicalJson::snapshot(value);
    const JsonObject* envelopePtr = snapshot.objectPtr();
    if (!envelopePtr)
        fail("A v2 sync event must be a JSON object.");
    const JsonObject& envelope = *envelopePtr;

    QStringList missing, unknown;
    for (const QString& key : envelopeKeys()) {
        if (!envelope.contains(key))
            missing << key;
    }
    for (const auto& member : envelope) {
        if (!envelopeKeys().contains(member.first))
            unknown << member.first;
    }
    // Both lists are filled before refusing, so one message names every difference: an envelope
    // without id but with a member x gives missing=[id] unknown=[x].
    if (!missing.isEmpty() || !unknown.isEmpty())
        fail(QStringLiteral("Invalid v2 event envelope; missing=") + sortedList(missing) + QStringLiteral(" unknown=")
             + sortedList(unknown) + u'.');

    const JsonValue& schemaVersion = envelope.value(kSchemaVersion);
    // There is no upper bound here; the number goes on to the payload contracts through
    // validateRecord.
    if (!schemaVersion.isInteger() || schemaVersion.toInteger() < 2)
        fail("Sync schema version must be an integer of at least 2.");

    const QString& id = requireText(envelope, kId);
    const QString& source = requireText(envelope, kSource);
    const SyncAction action = SyncAction::parse(requireText(envelope, kAction));
    const SyncEntityType entityType = SyncEntityType::parse(requireText(envelope, kEntityType));
    const QString& entityId = requireText(envelope, kEntityId);
    const QString& versionText = requireText(envelope, kVersion);
    const SyncVersion version = SyncVersion::parse(versionText);
    // Catches a spelling that parse reads but encode would write differently. The id is hashed
    // from encode(), so the id check could not reveal it.
    if (version.encode() != versionText)
        fail("Sync version is not canonical.");

    const JsonValue& payload = envelope.value(kPayload);
    // Tested here for a message that names the event payload; the record's constructor would
    // refuse it with a more general one.
    if (!payload.isObject())
        fail("Sync event payload must be a JSON object.");
    const QString& createdAt = requireText(envelope, kCreatedAt);

    SyncEventRecord record(id, entityType, entityId, action, version, source, schemaVersion.toInteger(), payload);
    // The constructor checks nothing but the payload, so the record must not be used before this
    // call. The payload contracts run here, since the second argument is left at false.
    validateRecord(record);

    // created_at is not among the fields hashed into the id, so without this comparison a changed
    // value would go unnoticed.
    if (createdAt != createdAtFor(version.physicalMicros()))
        fail("Sync event created_at does not match its version.");

    // An empty set would fail the search below as well, but with a message blaming the event's id.
    if (acceptedTenantNamespaces.isEmpty())
        fail("No authenticated tenant was accepted.");
    // Checks the whole set before hashing, so one bad namespace fails the call even if another
    // would have matched.
    for (const QString& tenant : acceptedTenantNamespaces) {
        if (!TextUtils::isCanonical(tenant))
            fail("Accepted tenant namespaces must be canonical.");
    }
    // Computes one hash per tenant until one equals the id. The set's iteration order does not
    // affect the outcome.
    const bool belongs = std::any_of(acceptedTenantNamespaces.begin(), acceptedTenantNamespaces.end(),
                                     [&](const QString& tenant) {
                                         return SyncEventStore::eventIdFor(action, source, entityId, entityType,
                                                                           tenant, version)
                                             == id;
                                     });
    if (!belongs)
        fail("Sync event ID does not match an authenticated tenant.");

    // Runs the writer for its refusals alone and drops the text. Being last, its error appears
    // only when the other checks have passed.
    SyncCanonicalJson::encodeUtf8(snapshot);
    return record;
}

SyncEventRecord SyncEventCodec::decodeV2Bytes(QByteArrayView bytes, const QSet<QString>& acceptedTenantNamespaces)
{
    // These limits match the preflight in encodeV2Receivable. The two calls have to change
    // together, or a local event could be accepted there and refused here.
    const JsonObject parsed = RegistryBoundedJson::decodeObject(bytes, maxEnvelopeBytes, maxEnvelopeBracketDepth,
                                                                maxEnvelopeBytes, maxEnvelopeBytes);
    return decodeV2(parsed, acceptedTenantNamespaces);
}
