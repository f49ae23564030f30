#include "services/security/protocol_v2_framing.h"

#include "runtime/base64_lanes.h"
#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/range_error.h"
#include "runtime/secure_random.h"

#include <cstdint>
#include <cstring>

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
namespace {

// Writes the symbols of `bytes` at w (base64UrlLength(n) units of Char).
template <typename Char>
void encodeBase64Url(QByteArrayView bytes, Char* w)
{
    const qsizetype n = bytes.size();
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    qsizetype i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8) | p[i + 2];
        w[0] = Char(kAlphabet[v >> 18]);
        w[1] = Char(kAlphabet[(v >> 12) & 63]);
        w[2] = Char(kAlphabet[(v >> 6) & 63]);
        w[3] = Char(kAlphabet[v & 63]);
        w += 4;
    }
    if (n - i == 1) {
        const unsigned v = unsigned(p[i]) << 16;
        w[0] = Char(kAlphabet[v >> 18]);
        w[1] = Char(kAlphabet[(v >> 12) & 63]);
    } else if (n - i == 2) {
        const unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8);
        w[0] = Char(kAlphabet[v >> 18]);
        w[1] = Char(kAlphabet[(v >> 12) & 63]);
        w[2] = Char(kAlphabet[(v >> 6) & 63]);
    }
}

qsizetype decodedLength(qsizetype n)
{
    if (n % 4 == 1)
        throw FormatError(QStringLiteral("Expected unpadded base64url."));
    const qsizetype rest = n % 4;
    return (n / 4) * 3 + (rest == 0 ? 0 : rest - 1);
}

// Decodes the n symbols at t into w (decodedLength(n) bytes); FormatError as the reader says.
template <typename Char>
void decodeBase64Url(const Char* t, qsizetype n, unsigned char* w)
{
    // A symbol outside the alphabet reads as -1; every symbol is ORed into `bad`, so one
    // test after the pass tells whether any was.
    int bad = 0;
    auto symbol = [&](qsizetype i) -> unsigned {
        const unsigned c = unsigned(t[i]);
        const int v = c < 128 ? kDecode.value[c] : -1;
        bad |= v;
        return unsigned(v) & 63;
    };
    const qsizetype rest = n % 4;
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
}

}  // namespace

qsizetype ProtocolV2Framing::base64UrlLength(qsizetype bytes)
{
    return (bytes / 3) * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1);
}

QString ProtocolV2Framing::base64UrlNoPadding(QByteArrayView bytes)
{
    QString out(base64UrlLength(bytes.size()), Qt::Uninitialized);
    encodeBase64Url(bytes, reinterpret_cast<char16_t*>(out.data()));
    return out;
}

namespace {
// Every pair of symbols, by the 12 bits they stand for: one look-up writes two.
struct PairTable {
    char pair[4096][2];
    constexpr PairTable() : pair()
    {
        for (int v = 0; v < 4096; ++v) {
            pair[v][0] = kAlphabet[v >> 6];
            pair[v][1] = kAlphabet[v & 63];
        }
    }
};
constexpr PairTable kPairs;
}  // namespace

void ProtocolV2Framing::writeBase64UrlNoPadding(QByteArrayView bytes, char* out)
{
    // 24 bytes a step in vector registers where the processor has them, then six bytes (eight
    // symbols) a step, the rest as the general writer does it.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype lanes = Base64Lanes::encodeBlocks(p, bytes.size(), out, Base64Lanes::Alphabet::Url);
    out += lanes / 3 * 4;
    const qsizetype whole = lanes + (bytes.size() - lanes) / 6 * 6;
    for (qsizetype i = lanes; i < whole; i += 6) {
        const unsigned a = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8) | p[i + 2];
        const unsigned b = (unsigned(p[i + 3]) << 16) | (unsigned(p[i + 4]) << 8) | p[i + 5];
        std::memcpy(out, kPairs.pair[a >> 12], 2);
        std::memcpy(out + 2, kPairs.pair[a & 0xFFF], 2);
        std::memcpy(out + 4, kPairs.pair[b >> 12], 2);
        std::memcpy(out + 6, kPairs.pair[b & 0xFFF], 2);
        out += 8;
    }
    encodeBase64Url(bytes.sliced(whole), out);
}

QByteArray ProtocolV2Framing::requireBase64UrlNoPadding(QStringView text)
{
    QByteArray out(decodedLength(text.size()), Qt::Uninitialized);
    auto* w = reinterpret_cast<unsigned char*>(out.data());
    const qsizetype lanes = Base64Lanes::decodeBlocks(text.utf16(), text.size(), w, Base64Lanes::Alphabet::Url);
    decodeBase64Url(text.utf16() + lanes, text.size() - lanes, w + lanes / 4 * 3);
    return out;
}

namespace {
// Each symbol's six bits already in their place within a group of four (0xFF000000 for a
// byte outside the alphabet): a group is four look-ups ORed, and one test after the pass
// tells whether any byte was outside.
struct GroupTables {
    std::uint32_t at[4][256];
    constexpr GroupTables() : at()
    {
        for (int k = 0; k < 4; ++k)
            for (int c = 0; c < 256; ++c)
                at[k][c] = c < 128 && kDecode.value[c] >= 0 ? std::uint32_t(kDecode.value[c]) << (18 - 6 * k)
                                                            : 0xFF000000u;
    }
};
constexpr GroupTables kGroups;
}  // namespace

void ProtocolV2Framing::requireBase64UrlNoPadding(QByteArrayView text, QByteArray& out)
{
    const qsizetype length = decodedLength(text.size());
    out.resize(length);
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    auto* w = reinterpret_cast<unsigned char*>(out.data());
    // Blocks of 32 symbols in vector registers where the processor has them (a frame's symbols
    // are most of its time), then the whole groups but the last by table; the last group and
    // the tail by the general reader, which checks the unused bits. A block holding a symbol
    // outside the alphabet is left to the table, which refuses it.
    const qsizetype lanes = Base64Lanes::decodeBlocks(text.data(), text.size(), w, Base64Lanes::Alphabet::Url);
    t += lanes;
    w += lanes / 4 * 3;
    const qsizetype groups = (text.size() - lanes) / 4;
    const qsizetype fast = groups > 0 ? groups - 1 : 0;
    std::uint32_t bad = 0;
    for (qsizetype g = 0; g < fast; ++g, t += 4, w += 3) {
        const std::uint32_t v = kGroups.at[0][t[0]] | kGroups.at[1][t[1]] | kGroups.at[2][t[2]] | kGroups.at[3][t[3]];
        bad |= v;
        w[0] = static_cast<unsigned char>(v >> 16);
        w[1] = static_cast<unsigned char>(v >> 8);
        w[2] = static_cast<unsigned char>(v);
    }
    if (bad & 0xFF000000u)
        throw FormatError(QStringLiteral("Expected unpadded base64url."));
    decodeBase64Url(t, text.size() - lanes - fast * 4, w);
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
