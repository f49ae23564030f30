#include "services/lan/lan_session_cipher.h"

#include "runtime/clock.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/number_text.h"
#include "services/lan/lan_frame_reader.h"
#include "services/security/protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"
#include "services/sync/sync_json_wire_preflight.h"

#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <vector>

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
// One member's value of a message written on its own (one level below the message).
const JsonWriter::Limits kMemberSortedLimits{63, 1'000'000, 1'000'000, 8'000'000, 8'000'000};

// Whether the writer's text of a value is also its sorted text: every object in it has its
// members in ascending order of their keys already.
bool writesSorted(const JsonValue& value, int depth)
{
    if (depth > 64)
        return false;
    if (value.isObject()) {
        const QString* previous = nullptr;
        for (const auto& [key, member] : value.toObject()) {
            if (previous && !(*previous < key))
                return false;
            previous = &key;
            if (!writesSorted(member, depth + 1))
                return false;
        }
    } else if (value.isArray()) {
        for (const JsonValue& item : value.toArray())
            if (!writesSorted(item, depth + 1))
                return false;
    }
    return true;
}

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

namespace {

// The large buffers of sealing and opening, one set per thread and kept between messages: a
// fresh array of several megabytes for every frame costs its page faults each time, which was
// most of the time of a large frame. Whatever they held of a plaintext is wiped after use.
struct Scratch {
    QByteArray text;     // the MAC input (seal and open)
    QByteArray plain;    // the plaintext being sealed
    QByteArray sealed;   // ciphertext ‖ tag
    SecureBuffer opened; // an opened plaintext
    // Large frames handed out before (ciphertext only): one the socket has let go of is
    // written again instead of a fresh array. Let go of as soon as a small frame is sealed.
    QByteArray frames[2];
};

constexpr qsizetype kPooledFrameBytes = 65'536;

// An array of `size` bytes for a frame: a pooled one nobody else holds any more, or a fresh one.
QByteArray frameArray(Scratch& s, qsizetype size)
{
    if (size < kPooledFrameBytes) {
        for (QByteArray& f : s.frames)
            if (f.isDetached())
                f = QByteArray();
        return QByteArray(size, Qt::Uninitialized);
    }
    for (QByteArray& f : s.frames) {
        if (!f.isNull() && f.isDetached() && f.capacity() >= size) {
            QByteArray frame = std::move(f);
            frame.resize(size);
            f = frame;
            return frame;
        }
    }
    QByteArray frame(size, Qt::Uninitialized);
    for (QByteArray& f : s.frames) {
        if (f.isNull() || f.isDetached()) {
            f = frame;
            break;
        }
    }
    return frame;
}

Scratch& scratch()
{
    thread_local Scratch s;
    return s;
}

// Wipes the first `size` bytes of a buffer when it goes out of scope.
class WipeOnExit {
public:
    WipeOnExit(char* data, qsizetype size) : _data(data), _size(size) {}
    ~WipeOnExit() { SecureBuffer::wipe(_data, std::size_t(_size)); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    char* _data;
    qsizetype _size;
};

void wipeText(QByteArray& text)
{
    SecureBuffer::wipe(text.data(), std::size_t(text.size()));
    text.resize(0);
}

constexpr QByteArrayView kFrameHead("{\"n\":");
constexpr QByteArrayView kFrameMiddle(",\"c\":\"");
constexpr QByteArrayView kFrameTail("\"}");

// A frame exactly as seal writes it ({"n":<counter>,"c":"<symbols>"}), with the counter and
// the symbols; anything else (other spacing, order or escapes) is left to the JSON reader.
bool splitCanonicalFrame(QByteArrayView payload, std::int64_t& counter, QByteArrayView& symbols)
{
    if (payload.size() > qsizetype(LanFrameReader::MaxFrameBytes) || !payload.startsWith(kFrameHead)
        || !payload.endsWith(kFrameTail))
        return false;
    qsizetype i = kFrameHead.size();
    const qsizetype digitsStart = i;
    std::int64_t n = 0;
    while (i < payload.size() && payload[i] >= '0' && payload[i] <= '9' && i - digitsStart < 18)
        n = n * 10 + (payload[i++] - '0');
    if (i == digitsStart || payload[digitsStart] == '0' || !payload.sliced(i).startsWith(kFrameMiddle))
        return false;
    i += kFrameMiddle.size();
    if (payload.size() - i < kFrameTail.size())
        return false;
    counter = n;
    symbols = payload.sliced(i, payload.size() - i - kFrameTail.size());
    return true;
}

}  // namespace

std::optional<QByteArray> LanSessionCipher::seal(const JsonObject& message) { return sealWithPrefix(message, 0); }

std::optional<QByteArray> LanSessionCipher::sealFrame(const JsonObject& message) { return sealWithPrefix(message, 4); }

std::optional<QByteArray> LanSessionCipher::sealWithPrefix(const JsonObject& message, qsizetype prefix)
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
    Scratch& s = scratch();
    QByteArray& text = s.text;
    QByteArray& plain = s.plain;
    wipeText(text);
    wipeText(plain);
    struct WipeTexts {
        QByteArray& text;
        QByteArray& plain;
        ~WipeTexts()
        {
            wipeText(text);
            wipeText(plain);
        }
    } wipeAtEnd{text, plain};
    // The sorted text, member by member, keeping where each value's text lies: the message's
    // own text below takes a value's bytes from here when its writer's text is its sorted text
    // (no object inside it out of order), instead of writing a large value a second time.
    const std::vector<JsonObject::Member>& members = out.members();
    std::vector<qsizetype> order(members.size());
    for (qsizetype i = 0; i < qsizetype(order.size()); ++i)
        order[size_t(i)] = i;
    std::sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) { return members[size_t(a)].first < members[size_t(b)].first; });
    std::vector<std::pair<qsizetype, qsizetype>> spans(members.size());
    text.append('{');
    for (const qsizetype i : order) {
        if (text.size() > 1)
            text.append(',');
        JsonWriter::appendString(text, members[size_t(i)].first);
        text.append(':');
        const qsizetype start = text.size();
        if (!JsonWriter::appendSortedTo(text, members[size_t(i)].second, kMemberSortedLimits))
            return std::nullopt;
        spans[size_t(i)] = {start, text.size() - start};
    }
    text.append('}');
    const QString mac = ProtocolV2Framing::base64UrlNoPadding(_crypto.hmacSha256(text, _hmacKey.view()));
    // The message in its own order, then the transport members and `_hmac` last: the JSON
    // writer's text of `out` with `_hmac` inserted.
    plain.reserve(text.size() + mac.size() + 16);
    plain.append('{');
    for (qsizetype i = 0; i < qsizetype(members.size()); ++i) {
        if (i > 0)
            plain.append(',');
        JsonWriter::appendString(plain, members[size_t(i)].first);
        plain.append(':');
        if (writesSorted(members[size_t(i)].second, 0))
            plain.append(text.constData() + spans[size_t(i)].first, spans[size_t(i)].second);
        else
            JsonWriter::appendTo(plain, members[size_t(i)].second);
    }
    plain.append(",\"_hmac\":");
    JsonWriter::appendString(plain, mac);
    plain.append('}');
    if (plain.size() > MaxPlaintextBytes)
        return std::nullopt;
    const std::uint64_t counter = ++_sent;
    QByteArray& sealed = s.sealed;
    sealed.resize(plain.size() + 16);
    const QByteArray tag =
        _crypto.aes256GcmEncryptTo(_sendKey.view(), nonceFor(counter), aadFor(counter), plain, sealed.data());
    std::memcpy(sealed.data() + plain.size(), tag.constData(), 16);

    // {"n":counter,"c":"base64url(ct ‖ tag)"}, byte for byte what the JSON writer makes of that
    // object, written in place (behind the length prefix when asked).
    char digits[24];
    const int digitCount = NumberText::formatInteger(qint64(counter), digits);
    const qsizetype symbols = ProtocolV2Framing::base64UrlLength(sealed.size());
    const qsizetype payload = kFrameHead.size() + digitCount + kFrameMiddle.size() + symbols + kFrameTail.size();
    QByteArray frame = frameArray(s, prefix + payload);
    char* w = frame.data();
    if (prefix == 4)
        qToBigEndian<quint32>(quint32(payload), w);
    w += prefix;
    const auto put = [&w](QByteArrayView bytes) {
        std::memcpy(w, bytes.data(), size_t(bytes.size()));
        w += bytes.size();
    };
    put(kFrameHead);
    put(QByteArrayView(digits, digitCount));
    put(kFrameMiddle);
    ProtocolV2Framing::writeBase64UrlNoPadding(sealed, w);
    w += symbols;
    put(kFrameTail);
    return frame;
}

LanSessionCipher::Opened LanSessionCipher::open(QByteArrayView payload)
{
    const auto refuse = [](const char* code) { return Opened{std::nullopt, QString::fromLatin1(code)}; };
    if (_closed)
        return refuse("lan_frame_closed");
    Scratch& s = scratch();
    std::int64_t n = 0;
    QByteArrayView symbols;
    bool decoded = false;
    if (splitCanonicalFrame(payload, n, symbols)) {
        // The frame as this system writes it: its symbols decoded straight from the bytes. Any
        // doubt (a symbol outside the alphabet) goes to the reader below, which decides.
        try {
            ProtocolV2Framing::requireBase64UrlNoPadding(symbols, s.sealed);
            decoded = true;
        } catch (...) {
        }
    }
    if (!decoded) {
        try {
            SyncJsonWirePreflight::validate(payload, 10'485'760, SyncJsonWirePreflight::Limits{2, 10'485'760, 8});
        } catch (...) {
            return refuse("lan_frame_malformed");
        }
        const JsonReader::Result outer = JsonReader::read(payload);
        if (!outer.ok() || !outer.value.isObject())
            return refuse("lan_frame_malformed");
        const JsonObject& frame = outer.value.toObject();
        const JsonValue* nv = frame.find(QStringLiteral("n"));
        const JsonValue* c = frame.find(QStringLiteral("c"));
        if (frame.size() != 2 || !nv || !c || !nv->isInteger() || !c->isString())
            return refuse("lan_frame_malformed");
        n = nv->toInteger();
        // Strictly the next counter: a replayed, dropped or reordered frame ends the session.
        if (n < 1 || std::uint64_t(n) != _received + 1)
            return refuse("lan_frame_counter");
        try {
            s.sealed = ProtocolV2Framing::requireBase64UrlNoPadding(c->toString());
        } catch (...) {
            return refuse("lan_frame_malformed");
        }
    } else if (n < 1 || std::uint64_t(n) != _received + 1) {
        return refuse("lan_frame_counter");
    }
    const QByteArray& sealed = s.sealed;
    if (sealed.size() < 16)
        return refuse("lan_frame_malformed");
    const std::uint64_t counter = std::uint64_t(n);
    const qsizetype plainSize = sealed.size() - 16;
    if (qsizetype(s.opened.size()) < plainSize) {
        s.opened.clear();
        s.opened = SecureBuffer(std::size_t(plainSize));
    }
    try {
        _crypto.aes256GcmDecryptTo(_receiveKey.view(), nonceFor(counter), aadFor(counter),
                                   QByteArrayView(sealed).first(plainSize), QByteArrayView(sealed).last(16),
                                   s.opened.chars());
    } catch (...) {
        return refuse("lan_frame_authentication");
    }
    const WipeOnExit wipePlain(s.opened.chars(), plainSize);
    const QByteArrayView plain(s.opened.constChars(), plainSize);
    _received = counter;
    try {
        // One member may hold nearly the whole message (a media file's data).
        SyncJsonWirePreflight::validate(plain, MaxPlaintextBytes,
                                        SyncJsonWirePreflight::Limits{32, MaxPlaintextBytes, 32'768});
    } catch (...) {
        return refuse("lan_frame_malformed");
    }
    const JsonReader::Result inner = JsonReader::read(plain, JsonReader::Options{32});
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
    {
        QByteArray& text = s.text;
        wipeText(text);
        if (JsonWriter::appendSortedTo(text, JsonValue(withoutMac), kSortedLimits) && !text.isEmpty())
            expected = _crypto.hmacSha256(text, _hmacKey.view());
        wipeText(text);
    }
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
