/*
 * Converts bytes to hexadecimal or base64 text and back. The two hex encoders share one loop and
 * differ in the digit table; the base64 and base64url entry points all go through encode64() and
 * decode64(), where flags pick the alphabet and the padding. Decoders return nullopt at the first
 * fault, so a caller never sees partly decoded bytes.
 */
#include "runtime/byte_codecs.h"

namespace {
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hexValue(char16_t c, ByteCodecs::HexCase accepted)
{
    // A letter of the case not accepted is no digit at all.
    if (accepted == ByteCodecs::HexCase::Lower && c >= u'A' && c <= u'F')
        return -1;
    if (accepted == ByteCodecs::HexCase::Upper && c >= u'a' && c <= u'f')
        return -1;
    return ByteCodecs::hexDigitValue(c);
}

// Each alphabet rejects the other's last two symbols: '+' gives 62 with url false and -1 with url
// true. '=' is -1 in both, which is how padding in the middle of a text gets refused.
int value64(char16_t c, bool url)
{
    if (c >= u'A' && c <= u'Z')
        return c - u'A';
    if (c >= u'a' && c <= u'z')
        return c - u'a' + 26;
    if (c >= u'0' && c <= u'9')
        return c - u'0' + 52;
    if (url) {
        if (c == u'-')
            return 62;
        if (c == u'_')
            return 63;
    } else {
        if (c == u'+')
            return 62;
        if (c == u'/')
            return 63;
    }
    return -1;
}
}  // namespace

static QString hexWith(QByteArrayView bytes, const char* digits)
{
    // Left uninitialized because the loop writes exactly two characters per byte.
    QString out(bytes.size() * 2, Qt::Uninitialized);
    QChar* w = out.data();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        *w++ = QLatin1Char(digits[b >> 4]);
        *w++ = QLatin1Char(digits[b & 0xF]);
    }
    return out;
}

QString ByteCodecs::hexEncode(QByteArrayView bytes) { return hexWith(bytes, kHexLower); }
QString ByteCodecs::hexEncodeUpper(QByteArrayView bytes) { return hexWith(bytes, kHexUpper); }

std::optional<QByteArray> ByteCodecs::hexDecode(QStringView text, HexCase accepted)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    QByteArray out(text.size() / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < out.size(); ++i) {
        // "4f" gives 4 and 15, joined to 0x4F; with HexCase::Lower, "4F" is refused because its
        // second digit yields -1.
        const int hi = hexValue(text[2 * i].unicode(), accepted);
        const int lo = hexValue(text[2 * i + 1].unicode(), accepted);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out[i] = char((hi << 4) | lo);
    }
    return out;
}

QString ByteCodecs::encode64(QByteArrayView bytes, bool url, bool padded)
{
    const char* alphabet = url ? kUrl : kStd;
    QString out;
    // The padded length: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols. Unpadded output is at most two
    // shorter.
    out.reserve((bytes.size() + 2) / 3 * 4);
    qsizetype i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, cut into four indices: 0x4D 0x61 0x6E gives 19, 22, 5, 46,
        // written "TWFu".
        const unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8) | p[i + 2];
        out += QLatin1Char(alphabet[(v >> 18) & 63]);
        out += QLatin1Char(alphabet[(v >> 12) & 63]);
        out += QLatin1Char(alphabet[(v >> 6) & 63]);
        out += QLatin1Char(alphabet[v & 63]);
    }
    const qsizetype rest = bytes.size() - i;
    if (rest == 1) {
        // Eight bits fill one symbol and two bits of the next, whose low four stay zero: 0x4D
        // becomes "TQ", or "TQ==" padded.
        const unsigned v = unsigned(p[i]) << 16;
        out += QLatin1Char(alphabet[(v >> 18) & 63]);
        out += QLatin1Char(alphabet[(v >> 12) & 63]);
        if (padded)
            out += QLatin1String("==");
    } else if (rest == 2) {
        const unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8);
        out += QLatin1Char(alphabet[(v >> 18) & 63]);
        out += QLatin1Char(alphabet[(v >> 12) & 63]);
        out += QLatin1Char(alphabet[(v >> 6) & 63]);
        if (padded)
            out += QLatin1Char('=');
    }
    return out;
}

std::optional<QByteArray> ByteCodecs::decode64(QStringView text, bool url, bool padded)
{
    qsizetype n = text.size();
    qsizetype pad = 0;
    if (padded) {
        if (n % 4 != 0)
            return std::nullopt;
        // Strips two signs at most; a third stays in the text and fails the symbol lookup.
        while (pad < 2 && n > 0 && text[n - 1] == u'=') {
            --n;
            ++pad;
        }
    } else if (n % 4 == 1) {
        // One leftover symbol holds six bits, too few for a byte.
        return std::nullopt;
    }
    const qsizetype rest = n % 4;
    // Two leftover symbols need two signs and three need one. One leftover symbol would need
    // three, more than the loop above strips, so it is refused here.
    if (padded && pad != (rest == 0 ? 0 : 4 - rest))
        return std::nullopt;
    QByteArray out;
    out.reserve(n / 4 * 3 + 2);
    unsigned acc = 0;
    int bits = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const int v = value64(text[i].unicode(), url);
        if (v < 0)
            return std::nullopt;
        // Older bits may shift out of the top of acc; only the lowest bits, at most 12 after this
        // step, are still needed.
        acc = (acc << 6) | unsigned(v);
        bits += 6;
        if (bits >= 8) {
            // What remains is the part of the symbol not yet written out. After "TR" four bits are
            // left, 0001, so the check after the loop refuses "TR==" while "TQ==" passes.
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    // Canonical form: the unused low bits of the last symbol are zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

QString ByteCodecs::base64Encode(QByteArrayView bytes) { return encode64(bytes, false, true); }
std::optional<QByteArray> ByteCodecs::base64Decode(QStringView text) { return decode64(text, false, true); }

QString ByteCodecs::base64UrlEncode(QByteArrayView bytes, Padding padding)
{
    return encode64(bytes, true, padding == Padding::Padded);
}

std::optional<QByteArray> ByteCodecs::base64UrlDecode(QStringView text, Padding padding)
{
    return decode64(text, true, padding == Padding::Padded);
}
