#include "services/security/protocol_v2_framing.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/range_error.h"
#include "runtime/secure_random.h"

QString ProtocolV2Framing::base64UrlNoPadding(QByteArrayView bytes)
{
    return ByteCodecs::base64UrlEncode(bytes, ByteCodecs::Padding::Unpadded);
}

QByteArray ProtocolV2Framing::requireBase64UrlNoPadding(QStringView text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'-'
            || u == u'_';
        if (!ok)
            throw FormatError(QStringLiteral("Expected unpadded base64url."));
    }
    if (text.size() % 4 == 1)
        throw FormatError(QStringLiteral("Expected unpadded base64url."));
    std::optional<QByteArray> decoded = ByteCodecs::base64UrlDecode(text, ByteCodecs::Padding::Unpadded);
    if (!decoded)
        throw FormatError(QStringLiteral("Expected decodable base64url."));
    if (base64UrlNoPadding(*decoded) != text)
        throw FormatError(QStringLiteral("Expected canonical unpadded base64url."));
    return std::move(*decoded);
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
