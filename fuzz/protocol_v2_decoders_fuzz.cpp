// Untrusted bytes through the strict protocol-v2 decoders, checking that they
// refuse only with their own failure types and that whatever they accept is the
// one canonical encoding of what they return:
// - canonical JSON: accepted bytes re-encode to themselves;
// - key envelopes and their headers: accepted bytes re-encode to themselves;
// - SPKI readers: an accepted P-256 key writes back the same 91 bytes;
// - unpadded base64url: accepted text re-encodes to itself;
// - media descriptors and the Drive epoch reader: DriveObjectRejected or the
//   reader's FormatError, never anything else.
#include "runtime/format_error.h"
#include "services/security/drive_media_descriptor.h"
#include "services/security/drive_object_crypto.h"
#include "services/security/drive_object_rejected.h"
#include "services/security/key_envelope_v2_codec.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_spki.h"
#include "support/fuzz_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
constexpr const char* kFuzzTarget = "protocol_v2_decoders_fuzz";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const PointyCastleProtocolV2Crypto crypto;
    const KeyEnvelopeV2Codec codec(crypto);
    const ProtocolV2CanonicalJson& json = ProtocolV2CanonicalJson::instance();

    try {
        const JsonValue value = json.decodeAndRequireCanonical(bytes);
        FUZZ_CHECK(json.encode(value) == bytes);
    } catch (const FormatError&) {
    }
    try {
        const KeyEnvelopeV2 envelope = codec.decodeEnvelope(bytes);
        FUZZ_CHECK(codec.encodeEnvelope(envelope) == bytes);
    } catch (const FormatError&) {
    }
    try {
        const KeyEnvelopeHeader header = codec.decodeHeader(bytes);
        FUZZ_CHECK(header.ephemeralSpki.size() == 91 && header.nonce.size() == 12);
        const KeyEnvelopeContext context(header.clinicId, header.pendingId, header.epoch, header.coordinatorId,
                                         header.coordinatorSigningKeyId, header.keyCommitment);
        FUZZ_CHECK(json.decodeAndRequireCanonical(bytes).isObject());
        FUZZ_CHECK(context.epoch() >= 1);
    } catch (const FormatError&) {
    }
    try {
        const P256PublicKey key = ProtocolV2Spki::parseP256(bytes);
        FUZZ_CHECK(key.spki() == bytes);
    } catch (const FormatError&) {
    }
    try {
        const RsaPublicKey key = ProtocolV2Spki::parseRsa2048(bytes);
        FUZZ_CHECK(key.modulus().size() == 256 && key.exponent() == 65537);
    } catch (const FormatError&) {
    }
    if (ProtocolV2Spki::isCanonicalRawP256Signature(bytes))
        FUZZ_CHECK(ProtocolV2Spki::parseRawLowSP256Signature(bytes).raw() == bytes);
    try {
        const QString text = QString::fromLatin1(bytes);
        FUZZ_CHECK(ProtocolV2Framing::base64UrlNoPadding(ProtocolV2Framing::requireBase64UrlNoPadding(text)) == text);
    } catch (const FormatError&) {
    }
    try {
        const DriveMediaDescriptor descriptor = decodeDriveMediaDescriptor(bytes);
        FUZZ_CHECK(encodeDriveMediaDescriptor(descriptor) == bytes);
    } catch (const DriveObjectRejected&) {
    }
    try {
        const std::optional<qint64> epoch = readDriveEnvelopeEpoch(bytes);
        FUZZ_CHECK(!epoch || *epoch > 0);
    } catch (const DriveObjectRejected&) {
    } catch (const FormatError&) {
    }
    return 0;
}
