/*
 * Turns the two ends' hello fields and the clinic code into proofs and session keys for a LAN
 * connection. Each end's Side travels as JSON and is checked on arrival by fromJson; its fields
 * are then laid out as bytes, and transcript joins both sides under a phase label. transcriptProof
 * authenticates those bytes with the clinic key, while sessionKeys mixes them with the shared
 * secret. Nothing is kept between calls, so both ends must supply identical sides, in the same
 * roles, to arrive at equal results.
 */
#include "services/lan/lan_handshake.h"

#include "services/security/protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"

namespace {

const QByteArray kClinicInfo = QByteArrayLiteral("Halvyra/v2/lan-clinic");
const QByteArray kSessionInfo = QByteArrayLiteral("Halvyra/v2/lan-session");

std::optional<QByteArray> base64Member(const JsonObject& o, const QString& key, qsizetype minBytes, qsizetype maxBytes)
{
    const JsonValue* v = o.find(key);
    // Bounds the text before decoding, so a huge member costs no decoding work. The exact size is
    // checked on the decoded bytes: 91 bytes take 122 characters, well under the 364 let through
    // here.
    if (!v || !v->isString() || v->toString().size() > 4 * maxBytes)
        return std::nullopt;
    try {
        QByteArray bytes = ProtocolV2Framing::requireBase64UrlNoPadding(v->toString());
        if (bytes.size() < minBytes || bytes.size() > maxBytes)
            return std::nullopt;
        return bytes;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<QString> idMember(const JsonObject& o, const QString& key)
{
    const JsonValue* v = o.find(key);
    if (!v || !v->isString())
        return std::nullopt;
    const QString s = v->toString();
    // An id with outer spaces is refused rather than trimmed, because the transcript must hold the
    // very text the peer sent.
    if (s.isEmpty() || s.size() > 128 || s.trimmed() != s)
        return std::nullopt;
    return s;
}

}  // namespace

JsonObject LanHandshake::Side::toJson() const
{
    JsonObject o;
    o.insert(QStringLiteral("protocol"), JsonValue(qint64(protocol)));
    o.insert(QStringLiteral("device_id"), JsonValue(deviceId));
    o.insert(QStringLiteral("local_device_id"), JsonValue(localDeviceId));
    o.insert(QStringLiteral("key_id"), JsonValue(keyId));
    o.insert(QStringLiteral("key_generation"), JsonValue(qint64(keyGeneration)));
    o.insert(QStringLiteral("ephemeral_key"), JsonValue(ProtocolV2Framing::base64UrlNoPadding(ephemeralSpki)));
    o.insert(QStringLiteral("nonce"), JsonValue(ProtocolV2Framing::base64UrlNoPadding(nonce)));
    return o;
}

std::optional<LanHandshake::Side> LanHandshake::Side::fromJson(const JsonObject& o)
{
    Side s;
    const JsonValue* protocol = o.find(QStringLiteral("protocol"));
    const JsonValue* generation = o.find(QStringLiteral("key_generation"));
    if (!protocol || !protocol->isInteger() || (protocol->toInteger() != 1 && protocol->toInteger() != 2))
        return std::nullopt;
    // The upper bound is 2^53 - 1, up to which a JSON number read as a double stays exact.
    if (!generation || !generation->isInteger() || generation->toInteger() < 1
        || generation->toInteger() > 9007199254740991LL)
        return std::nullopt;
    const auto device = idMember(o, QStringLiteral("device_id"));
    const auto local = idMember(o, QStringLiteral("local_device_id"));
    const auto key = idMember(o, QStringLiteral("key_id"));
    const auto eph = base64Member(o, QStringLiteral("ephemeral_key"), 91, 91);
    const auto nonce = base64Member(o, QStringLiteral("nonce"), NonceBytes, NonceBytes);
    if (!device || !local || !key || !eph || !nonce)
        return std::nullopt;
    s.protocol = int(protocol->toInteger());
    s.deviceId = *device;
    s.localDeviceId = *local;
    s.keyId = *key;
    s.keyGeneration = generation->toInteger();
    s.ephemeralSpki = *eph;
    s.nonce = *nonce;
    return s;
}

// Field order and encoding are part of the protocol: any change alters every proof and key. The
// length prefixes keep neighbouring fields apart, so ids "ab" and "c" never give the same bytes as
// "a" and "bc".
QByteArray LanHandshake::Side::transcriptFields() const
{
    QByteArray out;
    out += ProtocolV2Framing::uint64(protocol);
    out += ProtocolV2Framing::lengthPrefix(deviceId.toUtf8());
    out += ProtocolV2Framing::lengthPrefix(localDeviceId.toUtf8());
    out += ProtocolV2Framing::lengthPrefix(keyId.toUtf8());
    out += ProtocolV2Framing::uint64(keyGeneration);
    out += ProtocolV2Framing::lengthPrefix(ephemeralSpki);
    out += ProtocolV2Framing::lengthPrefix(nonce);
    return out;
}

SecureBuffer LanHandshake::clinicKey(const ProtocolV2Crypto& crypto, const QString& clinicCode)
{
    // Outer spaces don't matter, but letter case does, since nothing folds it.
    QByteArray code = clinicCode.trimmed().toUtf8();
    SecureBuffer key = crypto.hkdfSha256(code, kClinicInfo, 32, crypto.sha256(kClinicInfo));
    SecureBuffer::wipe(code);
    return key;
}

// Depends on the clinic key alone; what ties a proof to one handshake is transcriptProof.
QByteArray LanHandshake::staticProof(const ProtocolV2Crypto& crypto, const SecureBuffer& clinicKey)
{
    QByteArray mac = crypto.hmacSha256(QByteArrayLiteral("proof"), clinicKey.view());
    QByteArray out = ProtocolV2Framing::base64UrlNoPadding(mac).toLatin1();
    SecureBuffer::wipe(mac);
    return out;
}

// The phase label keeps a proof made for one step from matching another. The initiator comes first
// at both ends, whichever of them is local.
QByteArray LanHandshake::transcript(const QString& phase, const Side& initiator, const Side& responder)
{
    return ProtocolV2Framing::lengthPrefix(QByteArrayLiteral("Halvyra/v2/lan-handshake/") + phase.toUtf8())
           + ProtocolV2Framing::lengthPrefix(initiator.transcriptFields())
           + ProtocolV2Framing::lengthPrefix(responder.transcriptFields());
}

QString LanHandshake::transcriptProof(const ProtocolV2Crypto& crypto, const SecureBuffer& clinicKey,
                                      const QByteArray& transcript)
{
    return ProtocolV2Framing::base64UrlNoPadding(crypto.hmacSha256(transcript, clinicKey.view()));
}

LanHandshake::SessionKeys LanHandshake::sessionKeys(const ProtocolV2Crypto& crypto, const SecureBuffer& sharedSecret,
                                                    const Side& initiator, const Side& responder,
                                                    const SecureBuffer& clinicKey)
{
    // The "keys" phase gives every pair of hellos its own salt, so a fresh nonce changes all three
    // keys.
    const QByteArray salt = crypto.sha256(transcript(QStringLiteral("keys"), initiator, responder));
    const auto derive = [&](const char* label) {
        // The clinic key enters here, so the shared secret alone doesn't yield the keys; info then
        // holds a copy of it and is wiped after use.
        QByteArray info = kSessionInfo + ProtocolV2Framing::lengthPrefix(clinicKey.view()) + QByteArray(label);
        SecureBuffer key = crypto.hkdfSha256(sharedSecret.view(), info, 32, salt);
        SecureBuffer::wipe(info);
        return key;
    };
    // One key per direction and one for HMAC, differing only by label.
    return SessionKeys{derive("/i2r"), derive("/r2i"), derive("/hmac")};
}
