#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <optional>

// Strict byte-to-text codecs. Encoders always write the canonical form; decoders
// accept only the canonical form (no white space, no stray padding, zero trailing
// bits) and return nullopt for anything else.
class ByteCodecs {
public:
    enum class HexCase { Lower, Upper, Either };
    enum class Padding { Padded, Unpadded };

    static QString hexEncode(QByteArrayView bytes);  // lower case
    static QString hexEncodeUpper(QByteArrayView bytes);
    static std::optional<QByteArray> hexDecode(QStringView text, HexCase accepted = HexCase::Lower);

    // The value of one hexadecimal digit of either case, or -1. Inline because
    // the JSON readers call it inside their string loops.
    static constexpr int hexDigitValue(char16_t c) noexcept
    {
        if (c >= u'0' && c <= u'9')
            return c - u'0';
        if (c >= u'a' && c <= u'f')
            return c - u'a' + 10;
        if (c >= u'A' && c <= u'F')
            return c - u'A' + 10;
        return -1;
    }

    // A digit of the canonical (lower-case) hexadecimal form.
    static constexpr bool isLowerHexDigit(char16_t c) noexcept
    {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
    }
    // Every code unit is such a digit (true for the empty text).
    static bool isLowerHex(QStringView text) noexcept
    {
        for (const QChar c : text) {
            if (!isLowerHexDigit(c.unicode()))
                return false;
        }
        return true;
    }

    // The value of the four hexadecimal digits at p (those of a JSON unicode
    // escape), or -1 when any of them is not a digit. Unit is a byte (UTF-8
    // input) or a UTF-16 code unit.
    template <typename Unit>
    static constexpr int hexQuadValue(const Unit* p) noexcept
    {
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hexDigitValue(char16_t(p[i]));
            if (h < 0)
                return -1;
            v = (v << 4) | h;
        }
        return v;
    }

    // RFC 4648 section 4, always padded.
    static QString base64Encode(QByteArrayView bytes);
    static std::optional<QByteArray> base64Decode(QStringView text);

    // RFC 4648 section 5.
    static QString base64UrlEncode(QByteArrayView bytes, Padding padding);
    static std::optional<QByteArray> base64UrlDecode(QStringView text, Padding padding);

private:
    static std::optional<QByteArray> decode64(QStringView text, bool url, bool padded);
    static QString encode64(QByteArrayView bytes, bool url, bool padded);
};
