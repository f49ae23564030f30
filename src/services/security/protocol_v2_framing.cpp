#include "services/security/protocol_v2_framing.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/range_error.h"
#include "runtime/secure_random.h"

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of each base64url symbol, -1 for everything else (padding included).
struct DecodeTable {
    signed char value[128];
    constexpr DecodeTable() : value()
    {
        for (int i = 0; i < 128; ++i)
            value[i] = -1;
        for (int i = 0; i < 64; ++i)
            value[int(kAlphabet[i])] = static_cast<signed char>(i);
    }
};
constexpr DecodeTable kDecode;
}  // namespace

// Both directions write into buffers sized up front: Drive objects carry tens of
// megabytes of base64url, so this is on the path of every large seal and open.
QString ProtocolV2Framing::base64UrlNoPadding(QByteArrayView bytes)
{
    const qsizetype n = bytes.size();
    QString out((n / 3) * 4 + (n % 3 == 0 ? 0 : n % 3 + 1), Qt::Uninitialized);
    char16_t* w = reinterpret_cast<char16_t*>(out.data());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    qsizetype i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8) | p[i + 2];
        w[0] = char16_t(kAlphabet[v >> 18]);
        w[1] = char16_t(kAlphabet[(v >> 12) & 63]);
        w[2] = char16_t(kAlphabet[(v >> 6) & 63]);
        w[3] = char16_t(kAlphabet[v & 63]);
        w += 4;
    }
    if (n - i == 1) {
        const unsigned v = unsigned(p[i]) << 16;
        w[0] = char16_t(kAlphabet[v >> 18]);
        w[1] = char16_t(kAlphabet[(v >> 12) & 63]);
    } else if (n - i == 2) {
        const unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8);
        w[0] = char16_t(kAlphabet[v >> 18]);
        w[1] = char16_t(kAlphabet[(v >> 12) & 63]);
        w[2] = char16_t(kAlphabet[(v >> 6) & 63]);
    }
    return out;
}

QByteArray ProtocolV2Framing::requireBase64UrlNoPadding(QStringView text)
{
    const qsizetype n = text.size();
    const char16_t* t = text.utf16();
    // A symbol outside the alphabet reads as -1; every symbol is ORed into `bad`, so one
    // test after the pass tells whether any was.
    int bad = 0;
    auto symbol = [&](qsizetype i) -> unsigned {
        const int v = t[i] < 128 ? kDecode.value[t[i]] : -1;
        bad |= v;
        return unsigned(v) & 63;
    };
    if (n % 4 == 1)
        throw FormatError(QStringLiteral("Expected unpadded base64url."));
    const qsizetype rest = n % 4;
    QByteArray out((n / 4) * 3 + (rest == 0 ? 0 : rest - 1), Qt::Uninitialized);
    auto* w = reinterpret_cast<unsigned char*>(out.data());
    qsizetype i = 0;
    for (; i + 4 <= n; i += 4) {
        const unsigned v = (symbol(i) << 18) | (symbol(i + 1) << 12) | (symbol(i + 2) << 6) | symbol(i + 3);
        w[0] = static_cast<unsigned char>(v >> 16);
        w[1] = static_cast<unsigned char>(v >> 8);
        w[2] = static_cast<unsigned char>(v);
        w += 3;
    }
    unsigned last = 0;
    const qsizetype tail = i;
    for (qsizetype k = tail; k < n; ++k)
        last |= symbol(k) << (18 - 6 * (k - tail));
    if (bad < 0)
        throw FormatError(QStringLiteral("Expected unpadded base64url."));
    // The last group: its unused low bits must be zero, or the text is not the one
    // encoding of any bytes.
    if (rest == 2) {
        const unsigned v = last;
        if (v & 0xFFFF)
            throw FormatError(QStringLiteral("Expected decodable base64url."));
        w[0] = static_cast<unsigned char>(v >> 16);
    } else if (rest == 3) {
        const unsigned v = last;
        if (v & 0xFF)
            throw FormatError(QStringLiteral("Expected decodable base64url."));
        w[0] = static_cast<unsigned char>(v >> 16);
        w[1] = static_cast<unsigned char>(v >> 8);
    }
    // With padding refused and zero unused bits required, the text is exactly what
    // base64UrlNoPadding writes for these bytes, so the re-encoding check
    // ("Expected canonical unpadded base64url.") cannot fail and is not repeated here.
    return out;
}

QByteArray ProtocolV2Framing::lengthPrefix(QByteArrayView bytes)
{
    constexpr qint64 kMaximum = 4'294'967'295LL;
    if (qint64(bytes.size()) > kMaximum)
        throw RangeError::outside(QStringLiteral("value.length"), 0, kMaximum);
    const quint32 n = quint32(bytes.size());
    QByteArray out;
    out.reserve(bytes.size() + 4);
    out.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
    out.append(bytes);
    return out;
}

QByteArray ProtocolV2Framing::uint64(qint64 value)
{
    if (value < 0)
        throw RangeError(QStringLiteral("value"), QStringLiteral("must be non-negative"));
    QByteArray out(8, Qt::Uninitialized);
    for (int i = 7; i >= 0; --i) {
        out[i] = char(value & 0xFF);
        value >>= 8;
    }
    return out;
}

QByteArray ProtocolV2Framing::uuid(QStringView text)
{
    if (!SecureRandom::isCanonicalUuid(text))
        throw FormatError(QStringLiteral("UUID must use canonical lowercase text."));
    QString hex = text.toString();
    hex.remove(u'-');
    return *ByteCodecs::hexDecode(hex, ByteCodecs::HexCase::Lower);
}

QString ProtocolV2Framing::hexLower(QByteArrayView bytes) { return ByteCodecs::hexEncode(bytes); }
