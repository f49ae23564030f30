/*
 * Wraps event envelopes in peer messages and unwraps them again, holding both directions to the
 * same count and byte limits. Encoding passes records to SyncEventCodec and sets the result in a
 * fixed wrapper; decoding checks the member set first, then the fixed values, then the envelopes
 * one by one. A refusal throws out of the whole call, so a caller gets a full result or none.
 * decodeV2Bytes takes raw text and ends in decodeV2, while the two history status methods share
 * one rule for count and status.
 */
#include "services/sync/sync_peer_batch_codec.h"

#include "runtime/format_error.h"
#include "services/registry/registry_bounded_json.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_event_codec.h"

#include <QSet>

namespace {
[[noreturn]] void fail(const char* code) { throw FormatError(QString::fromLatin1(code)); }

const QString kType = QStringLiteral("type");
const QString kEventType = QStringLiteral("event_type");
const QString kPayload = QStringLiteral("payload");
const QString kTimestamp = QStringLiteral("timestamp");
const QString kSyncEventV2 = QStringLiteral("sync_event_v2");
const QString kSyncBatchV2 = QStringLiteral("sync_batch_v2");
const QString kSchemaVersion = QStringLiteral("schema_version");
const QString kEvents = QStringLiteral("events");
const QString kStatus = QStringLiteral("status");
const QString kUnavailable = QStringLiteral("exact_envelope_unavailable");
const QString kV2Only = QStringLiteral("sync_v2_only");

// The members of a message apart from the transport's own are exactly `expected`.
bool hasExactly(const JsonObject& message, std::initializer_list<const QString*> expected)
{
    // Counting relies on a key occurring once in an object: no unknown name and an equal count
    // mean none is missing. With type, status and _hmac_x against three expected names, the count
    // is 2 and the check fails.
    qsizetype counted = 0;
    for (const auto& member : message) {
        if (SyncPeerBatchCodec::isTransportMember(member.first))
            continue;
        ++counted;
        bool known = false;
        for (const QString* name : expected)
            known = known || member.first == *name;
        if (!known)
            return false;
    }
    return counted == qsizetype(expected.size());
}

// The count and the status must agree: peer_history_incomplete needs at least 1, the two other
// statuses need exactly 0. So (3, complete) and (0, peer_history_incomplete) are both refused, as
// is an unknown status.
bool validHistoryStatus(std::int64_t count, const QString& status)
{
    if (count < 0)
        return false;
    if (status == u"peer_history_incomplete")
        return count > 0;
    return (status == u"complete" || status == u"peer_upgrade_required") && count == 0;
}
} // namespace

bool SyncPeerBatchCodec::isTransportMember(const QString& name)
{
    return name.startsWith(u"_hmac") || name == u"license_key";
}

JsonObject SyncPeerBatchCodec::encodeEventV2(const SyncEventRecord& record)
{
    if (record.entityType() == SyncEntityType::batchManifest)
        fail("sync_peer_batch_manifest_requires_signed_codec");
    const JsonObject envelope = SyncEventCodec::encodeV2(record);
    return JsonObject{
        {kType, QStringLiteral("SYNC_EVENT")},
        {kEventType, kV2Only},
        {kPayload, JsonObject()},
        {kTimestamp, envelope.value(QStringLiteral("created_at"))},
        {kSyncEventV2, envelope},
    };
}

JsonObject SyncPeerBatchCodec::encodeV2(const QList<SyncEventRecord>& records)
{
    // An empty list is an error, not an empty message, so a caller with an empty page has to skip
    // the call, as SyncPeerReconciler does.
    if (records.isEmpty() || records.size() > maxBatchEvents)
        fail("sync_peer_batch_count_invalid");
    JsonArray events;
    events.reserve(records.size());
    std::int64_t total = 0;
    for (const SyncEventRecord& record : records) {
        if (record.entityType() == SyncEntityType::batchManifest)
            fail("sync_peer_batch_manifest_requires_signed_codec");
        SyncEventCodec::EncodedEnvelope encoded = SyncEventCodec::encodeV2WithText(record);
        // The size is read before the envelope is moved away below. A sum of exactly 2,097,152
        // bytes still passes; one byte more refuses the whole batch rather than splitting it.
        total += encoded.canonicalUtf8.size();
        if (total > maxBatchEnvelopeBytes)
            fail("sync_peer_batch_bytes_exceeded");
        events.append(std::move(encoded.envelope));
    }
    return JsonObject{
        {kType, QStringLiteral("SYNC_EVENT_BATCH")},
        {kEventType, kV2Only},
        {kPayload, JsonObject()},
        {kSyncBatchV2, JsonObject{{kSchemaVersion, 2}, {kEvents, std::move(events)}}},
    };
}

QList<JsonObject> SyncPeerBatchCodec::decodeV2(const JsonObject& message)
{
    if (!hasExactly(message, {&kType, &kEventType, &kPayload, &kSyncBatchV2})
        || message.value(kType) != JsonValue(QStringLiteral("SYNC_EVENT_BATCH"))
        || message.value(kEventType) != JsonValue(kV2Only))
        fail("sync_peer_batch_wrapper_invalid");
    const JsonObject* payload = message.value(kPayload).objectPtr();
    if (!payload || !payload->isEmpty())
        fail("sync_peer_batch_legacy_payload_invalid");
    // Object keys are always text here, so "sync_peer_batch_key_invalid" cannot arise.
    const JsonObject* batch = message.value(kSyncBatchV2).objectPtr();
    // Size 2 with both names present rules out further members; the transport's names get no
    // exemption at this inner level.
    if (!batch || batch->size() != 2 || !batch->contains(kSchemaVersion) || !batch->contains(kEvents)
        || batch->value(kSchemaVersion) != JsonValue(2))
        fail("sync_peer_batch_core_invalid");
    const JsonArray* events = batch->value(kEvents).arrayPtr();
    if (!events || events->isEmpty() || events->size() > maxBatchEvents)
        fail("sync_peer_batch_count_invalid");

    const QStringList& envelopeKeys = SyncEventCodec::envelopeKeys();
    QSet<QString> seenIds;
    QList<JsonObject> out;
    out.reserve(events->size());
    std::int64_t total = 0;
    for (const JsonValue& entry : *events) {
        const JsonObject* envelope = entry.objectPtr();
        if (!envelope || envelope->size() != envelopeKeys.size())
            fail("sync_peer_batch_event_invalid");
        for (const QString& key : envelopeKeys) {
            if (!envelope->contains(key))
                fail("sync_peer_batch_event_invalid");
        }
        const JsonValue& schemaVersion = envelope->value(kSchemaVersion);
        // Integers from 2 up pass, so an envelope of version 3 gets through here although the
        // batch around it must be exactly 2.
        if (!schemaVersion.isInteger() || schemaVersion.toInteger() < 2)
            fail("sync_peer_batch_event_invalid");
        const QString* id = envelope->value(QStringLiteral("id")).stringPtr();
        // A repeated id refuses the whole batch, not just the second copy.
        if (!id || seenIds.contains(*id))
            fail("sync_peer_batch_event_id_invalid");
        seenIds.insert(*id);
        // The snapshot is both measured and returned, and its canonical text is what counts toward
        // the limit, so spacing in the received text does not matter.
        const JsonValue snapshot = SyncCanonicalJson::snapshot(*envelope);
        total += SyncCanonicalJson::encodeUtf8(snapshot).size();
        if (total > maxBatchEnvelopeBytes)
            fail("sync_peer_batch_bytes_exceeded");
        out.append(snapshot.toObject());
    }
    return out;
}

QList<JsonObject> SyncPeerBatchCodec::decodeV2Bytes(QByteArrayView bytes)
{
    // The message cap comes to 2,097,152 + 65,536 = 2,162,688 bytes, so text that fits here can
    // still exceed the envelope sum in decodeV2.
    const JsonObject message = RegistryBoundedJson::decodeObject(bytes, maxBatchMessageBytes, maxBatchBracketDepth,
                                                                 maxBatchEnvelopeBytes, maxBatchMessageBytes);
    return decodeV2(message);
}

JsonObject SyncPeerBatchCodec::encodeHistoryStatus(std::int64_t exactEnvelopeUnavailable, const QString& status)
{
    if (!validHistoryStatus(exactEnvelopeUnavailable, status))
        fail("sync_peer_history_status_invalid");
    return JsonObject{
        {kType, QStringLiteral("SYNC_HISTORY_STATUS")},
        {kStatus, status},
        {kUnavailable, qint64(exactEnvelopeUnavailable)},
    };
}

std::pair<std::int64_t, QString> SyncPeerBatchCodec::decodeHistoryStatus(const JsonObject& message)
{
    if (!hasExactly(message, {&kType, &kStatus, &kUnavailable})
        || message.value(kType) != JsonValue(QStringLiteral("SYNC_HISTORY_STATUS")))
        fail("sync_peer_history_status_invalid");
    const QString* status = message.value(kStatus).stringPtr();
    const JsonValue& count = message.value(kUnavailable);
    // The order matters: status is dereferenced and count converted only after their types are
    // known.
    if (!status || !count.isInteger() || !validHistoryStatus(count.toInteger(), *status))
        fail("sync_peer_history_status_invalid");
    return {count.toInteger(), *status};
}
