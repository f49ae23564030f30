// Untrusted bytes through the peer batch decoder and the v2 envelope decoder, the
// way a LAN peer's messages arrive. Checked on every input:
// - every refusal is a FormatError (preflight, strict reader, canonical limits,
//   batch shape or envelope rules), never another failure or a crash; the one
//   exception is a clinical resource payload, whose extension codec another
//   subsystem installs (UnsupportedError until then);
// - a batch that is accepted holds 1 to 100 envelopes with distinct ids whose
//   canonical texts fit the batch byte limit;
// - an envelope that is accepted re-encodes to exactly its own canonical text, and
//   that text decodes again to the same record.
// The first byte chooses the reading: even for a SYNC_EVENT_BATCH message, odd for
// a single envelope.
#include "runtime/format_error.h"
#include "runtime/unsupported_error.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_peer_batch_codec.h"
#include "support/fuzz_check.h"

#include <QSet>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
constexpr const char* kFuzzTarget = "sync_envelope_fuzz";

const QSet<QString>& tenants()
{
    static const QSet<QString> t = {QStringLiteral("clinic-tenant-7f3a"), QStringLiteral("clinic-alias")};
    return t;
}

void checkEnvelope(const JsonValue& value)
{
    try {
        const SyncEventRecord record = SyncEventCodec::decodeV2(value, tenants());
        const SyncEventCodec::EncodedEnvelope encoded = SyncEventCodec::encodeV2WithText(record);
        FUZZ_CHECK(encoded.canonicalUtf8 == SyncCanonicalJson::encodeUtf8(value));
        FUZZ_CHECK(SyncEventCodec::decodeV2Bytes(encoded.canonicalUtf8, tenants()) == record);
    } catch (const FormatError&) {
    } catch (const UnsupportedError&) {
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    if (data[0] % 2 == 0) {
        QList<JsonObject> envelopes;
        try {
            envelopes = SyncPeerBatchCodec::decodeV2Bytes(bytes);
        } catch (const FormatError&) {
            return 0;
        }
        FUZZ_CHECK(!envelopes.isEmpty() && envelopes.size() <= SyncPeerBatchCodec::maxBatchEvents);
        QSet<QString> ids;
        std::int64_t total = 0;
        for (const JsonObject& envelope : envelopes) {
            FUZZ_CHECK(SyncCanonicalJson::isSnapshot(envelope));
            ids.insert(envelope.value(QStringLiteral("id")).toString());
            total += SyncCanonicalJson::encodeUtf8(envelope).size();
            checkEnvelope(envelope);
        }
        FUZZ_CHECK(ids.size() == envelopes.size());
        FUZZ_CHECK(total <= SyncPeerBatchCodec::maxBatchEnvelopeBytes);
    } else {
        try {
            const SyncEventRecord record = SyncEventCodec::decodeV2Bytes(bytes, tenants());
            FUZZ_CHECK(SyncEventCodec::decodeV2(SyncEventCodec::encodeV2(record), tenants()) == record);
        } catch (const FormatError&) {
        } catch (const UnsupportedError&) {
        }
    }
    return 0;
}
