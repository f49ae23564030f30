#pragma once

#include "runtime/json_value.h"
#include "services/sync/sync_event_record.h"

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <cstdint>
#include <utility>

// The three protocol-2 peer messages that carry sync events on the local network:
// SYNC_EVENT (one envelope pushed after a local commit), SYNC_EVENT_BATCH (pages of
// up to 100 envelopes during exact reconciliation) and SYNC_HISTORY_STATUS (the
// closing report of a reconciliation pass). Reading checks the message's shape
// only; every envelope still goes through SyncEventCodec::decodeV2 with the
// receiver's tenants. The LAN transport's own members ("_hmac..." and
// "license_key") are left out of the member checks. Every refusal is a FormatError
// whose message is a "sync_peer_" code. Stateless; safe on a background worker.
class SyncPeerBatchCodec {
public:
    static constexpr qsizetype maxBatchEvents = 100;
    // The canonical texts of a batch's envelopes together take at most this many
    // UTF-8 bytes.
    static constexpr std::int64_t maxBatchEnvelopeBytes = 2'097'152;
    // Largest SYNC_EVENT_BATCH message text read from the wire: the envelopes, the
    // wrapper and the transport's authentication members.
    static constexpr std::int64_t maxBatchMessageBytes = maxBatchEnvelopeBytes + 65'536;
    // message > sync_batch_v2 > events > envelope, and an envelope's own depth.
    static constexpr int maxBatchBracketDepth = 3 + 17;

    static JsonObject encodeEventV2(const SyncEventRecord& record);
    static JsonObject encodeV2(const QList<SyncEventRecord>& records);
    // The envelopes of a SYNC_EVENT_BATCH message, as immutable canonical snapshots
    // in message order.
    static QList<JsonObject> decodeV2(const JsonObject& message);
    // Untrusted bytes: the wire preflight and the strict reader first, then decodeV2.
    // A failure of the reader passes through with its own code.
    static QList<JsonObject> decodeV2Bytes(QByteArrayView bytes);

    static JsonObject encodeHistoryStatus(std::int64_t exactEnvelopeUnavailable, const QString& status);
    // (exact_envelope_unavailable, status).
    static std::pair<std::int64_t, QString> decodeHistoryStatus(const JsonObject& message);

    // "_hmac..." and "license_key": added by the LAN transport to every message.
    static bool isTransportMember(const QString& name);
};
