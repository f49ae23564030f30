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
