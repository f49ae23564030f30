#pragma once

#include "runtime/json_value.h"
#include "services/sync/sync_event_record.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QSet>
#include <QString>
#include <cstdint>

// The v2 envelope: the one wire form of a sync event, a canonical JSON object of
// exactly nine keys (action, created_at, entity_id, entity_type, id, payload,
// schema_version, source_device_id, version). Both directions run the same record
// checks, so this device never sends an envelope that a receiver would refuse.
// Decoding also proves that the event belongs to one of the receiver's accepted
// tenants by recomputing its deterministic id. Refusals are FormatError naming the
// first broken rule. Stateless; safe on any thread.
class SyncEventCodec {
public:
    // Largest envelope text (the canonical JSON event limit), and the depth of
    // brackets a canonical envelope can reach (a container at level 16).
    static constexpr std::int64_t maxEnvelopeBytes = 2'097'152;
    static constexpr int maxEnvelopeBracketDepth = 17;

    // An envelope together with its canonical UTF-8 text.
    struct EncodedEnvelope {
        JsonObject envelope;
        QByteArray canonicalUtf8;
    };

    // The envelope as an immutable canonical snapshot.
    static JsonObject encodeV2(const SyncEventRecord& record);
    static EncodedEnvelope encodeV2WithText(const SyncEventRecord& record);
    // A decoded envelope value to its record, checked against the accepted tenants.
    static SyncEventRecord decodeV2(const JsonValue& value, const QSet<QString>& acceptedTenantNamespaces);
    // Untrusted bytes: the wire preflight and the strict reader (no repeated key)
    // first, then decodeV2.
    static SyncEventRecord decodeV2Bytes(QByteArrayView bytes, const QSet<QString>& acceptedTenantNamespaces);

    // The canonical UTC rendering of a version's physical part; FormatError "Sync
    // version timestamp is out of range." beyond the representable time range.
    static QString createdAtFor(std::int64_t physicalMicros);
    // The nine envelope keys in canonical order.
    static const QStringList& envelopeKeys();
};
