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

    // What the writer of a local event has already established about its record.
    struct LocalRecordFacts {
        // The payload passed SyncPayloadContracts::checkForStorage for the record's action,
        // entity type and schema version.
        bool payloadContractsChecked = false;
        // The id is SyncEventStore::eventIdFor of the record's own fields under the tenant.
        bool idDerivedForTenant = false;
    };
    // An envelope's canonical UTF-8 text and where its payload's canonical text lies in it.
    struct ReceivableEnvelope {
        QByteArray canonicalUtf8;
        qsizetype payloadOffset = 0;
        qsizetype payloadSize = 0;
        QByteArrayView payloadUtf8() const
        {
            return QByteArrayView(canonicalUtf8).sliced(payloadOffset, payloadSize);
        }
    };
    // The text of encodeV2WithText(record), refused exactly as encodeV2WithText and then
    // decodeV2Bytes of that text for the one tenant would refuse it (the same FormatError, in
    // the same order), without reading back what the text is known to carry: the text is the
    // writer's own, so once the wire preflight passes it (no lone surrogate, within the limits)
    // the strict reader gives back the very values written. Only a payload holding a real
    // number is read back in full. The facts skip the checks they stand for.
    static ReceivableEnvelope encodeV2Receivable(const SyncEventRecord& record, const QString& tenantNamespace,
                                                 const LocalRecordFacts& facts);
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
