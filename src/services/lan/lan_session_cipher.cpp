#include "services/lan/lan_session_cipher.h"

#include "runtime/clock.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "services/security/aead_box.h"
#include "services/security/protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"
#include "services/sync/sync_json_wire_preflight.h"

#include <QtEndian>

namespace {

const QByteArray kAad = QByteArrayLiteral("Halvyra/v2/lan-frame");

QByteArray nonceFor(std::uint64_t counter)
{
    QByteArray nonce(12, '\0');
    qToBigEndian<quint64>(counter, nonce.data() + 4);
    return nonce;
}

QByteArray aadFor(std::uint64_t counter) { return kAad + ProtocolV2Framing::uint64(qint64(counter)); }

const JsonWriter::Limits kSortedLimits{64, 1'000'000, 1'000'000, 8'000'000, 8'000'000};

}  // namespace

LanSessionCipher::LanSessionCipher(const ProtocolV2Crypto& crypto, const Clock& clock, SecureBuffer sendKey,
                                   SecureBuffer receiveKey, SecureBuffer hmacKey, QByteArray staticProof)
    : _crypto(crypto), _clock(clock), _sendKey(std::move(sendKey)), _receiveKey(std::move(receiveKey)),
      _hmacKey(std::move(hmacKey)), _proof(std::move(staticProof))
{
}

LanSessionCipher::~LanSessionCipher() { close(); }

void LanSessionCipher::close()
{
    _sendKey.clear();
    _receiveKey.clear();
    _hmacKey.clear();
    SecureBuffer::wipe(_proof);
    _proof.clear();
    _seenNonces.clear();
    _closed = true;
}

bool LanSessionCipher::isTransportMember(const QString& key)
{
    return key == QLatin1String("license_key") || key.startsWith(QLatin1String("_hmac"));
}

QByteArray LanSessionCipher::macInput(const JsonObject& withoutMac) const
{
    const auto sorted = JsonWriter::writeSorted(JsonValue(withoutMac), kSortedLimits);
    return sorted ? *sorted : QByteArray();
}

std::optional<QByteArray> LanSessionCipher::seal(const JsonObject& message)
{
    if (_closed)
        return std::nullopt;
    JsonObject out;
    for (const auto& [key, value] : message)
        if (!isTransportMember(key))
            out.insert(key, value);
    out.insert(QStringLiteral("license_key"), JsonValue(QString::fromLatin1(_proof)));
    out.insert(QStringLiteral("_hmac_nonce"), JsonValue(ProtocolV2Framing::base64UrlNoPadding(_crypto.randomBytes(16))));
    out.insert(QStringLiteral("_hmac_ts"), JsonValue(qint64(_clock.now().micros() / 1000)));
    const QByteArray input = macInput(out);
    if (input.isEmpty())
        return std::nullopt;
    out.insert(QStringLiteral("_hmac"), JsonValue(ProtocolV2Framing::base64UrlNoPadding(
                                            _crypto.hmacSha256(input, _hmacKey.view()))));
    QByteArray plain = JsonWriter::write(JsonValue(out));
    if (plain.size() > MaxPlaintextBytes) {
        SecureBuffer::wipe(plain);
        return std::nullopt;
    }
    const std::uint64_t counter = ++_sent;
    const AeadBox box = _crypto.aes256GcmEncrypt(_sendKey.view(), nonceFor(counter), aadFor(counter), plain);
    SecureBuffer::wipe(plain);
    JsonObject frame;
    frame.insert(QStringLiteral("n"), JsonValue(qint64(counter)));
    frame.insert(QStringLiteral("c"), JsonValue(ProtocolV2Framing::base64UrlNoPadding(box.ciphertext() + box.tag())));
    return JsonWriter::write(JsonValue(frame));
}

LanSessionCipher::Opened LanSessionCipher::open(QByteArrayView payload)
{
    const auto refuse = [](const char* code) { return Opened{std::nullopt, QString::fromLatin1(code)}; };
    if (_closed)
        return refuse("lan_frame_closed");
    try {
        SyncJsonWirePreflight::validate(payload, 10'485'760, SyncJsonWirePreflight::Limits{2, 10'485'760, 8});
    } catch (...) {
        return refuse("lan_frame_malformed");
    }
    const JsonReader::Result outer = JsonReader::read(payload);
    if (!outer.ok() || !outer.value.isObject())
        return refuse("lan_frame_malformed");
    const JsonObject& frame = outer.value.toObject();
    const JsonValue* n = frame.find(QStringLiteral("n"));
    const JsonValue* c = frame.find(QStringLiteral("c"));
    if (frame.size() != 2 || !n || !c || !n->isInteger() || !c->isString())
        return refuse("lan_frame_malformed");
    // Strictly the next counter: a replayed, dropped or reordered frame ends the session.
    if (n->toInteger() < 1 || std::uint64_t(n->toInteger()) != _received + 1)
        return refuse("lan_frame_counter");
    QByteArray sealed;
    try {
        sealed = ProtocolV2Framing::requireBase64UrlNoPadding(c->toString());
    } catch (...) {
        return refuse("lan_frame_malformed");
    }
    if (sealed.size() < 16)
        return refuse("lan_frame_malformed");
    const std::uint64_t counter = std::uint64_t(n->toInteger());
    SecureBuffer plain;
    try {
        plain = _crypto.aes256GcmDecrypt(_receiveKey.view(), nonceFor(counter), aadFor(counter),
                                         QByteArrayView(sealed).first(sealed.size() - 16),
                                         QByteArrayView(sealed).last(16));
    } catch (...) {
        return refuse("lan_frame_authentication");
    }
    _received = counter;
    try {
        // One member may hold nearly the whole message (a media file's data).
        SyncJsonWirePreflight::validate(plain.view(), MaxPlaintextBytes,
                                        SyncJsonWirePreflight::Limits{32, MaxPlaintextBytes, 32'768});
    } catch (...) {
        return refuse("lan_frame_malformed");
    }
    const JsonReader::Result inner = JsonReader::read(plain.view(), JsonReader::Options{32});
    if (!inner.ok() || !inner.value.isObject())
        return refuse("lan_frame_malformed");
    const JsonObject& message = inner.value.toObject();
    const JsonValue* proof = message.find(QStringLiteral("license_key"));
    const JsonValue* mac = message.find(QStringLiteral("_hmac"));
    const JsonValue* nonce = message.find(QStringLiteral("_hmac_nonce"));
    const JsonValue* ts = message.find(QStringLiteral("_hmac_ts"));
    if (!proof || !mac || !nonce || !ts || !proof->isString() || !mac->isString() || !nonce->isString()
        || !ts->isInteger())
        return refuse("lan_frame_transport_members");
    if (!SecureBuffer::constantTimeEquals(proof->toString().toLatin1(), _proof))
        return refuse("lan_frame_proof");
    JsonObject withoutMac;
    JsonObject clean;
    for (const auto& [key, value] : message) {
        if (key != QLatin1String("_hmac"))
            withoutMac.insert(key, value);
        if (!isTransportMember(key))
            clean.insert(key, value);
    }
    QByteArray expected;
    QByteArray given;
    try {
        given = ProtocolV2Framing::requireBase64UrlNoPadding(mac->toString());
    } catch (...) {
        return refuse("lan_frame_hmac");
    }
    const QByteArray input = macInput(withoutMac);
    expected = input.isEmpty() ? QByteArray() : _crypto.hmacSha256(input, _hmacKey.view());
    if (expected.isEmpty() || !SecureBuffer::constantTimeEquals(expected, given))
        return refuse("lan_frame_hmac");
    const std::int64_t now = _clock.now().micros() / 1000;
    if (std::llabs(now - ts->toInteger()) > TimestampWindowMs)
        return refuse("lan_frame_timestamp");
    QByteArray nonceBytes;
    try {
        nonceBytes = ProtocolV2Framing::requireBase64UrlNoPadding(nonce->toString());
    } catch (...) {
        return refuse("lan_frame_nonce");
    }
    if (nonceBytes.size() != 16 || _seenNonces.contains(nonceBytes))
        return refuse("lan_frame_nonce");
    // The counter already makes every frame single-use; the nonce set only has to span a
    // window, so it is bounded rather than kept for the whole session.
    if (_seenNonces.size() >= 65'536)
        _seenNonces.clear();
    _seenNonces.insert(nonceBytes);
    return Opened{clean, QString()};
}
