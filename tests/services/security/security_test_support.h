#pragma once

// Small helpers shared by the security tests: hex literals, bytes of a SecureBuffer,
// and a minimal DER writer to build SPKIs that a key generator would never produce.

#include "runtime/byte_codecs.h"
#include "runtime/secure_buffer.h"

#include <QByteArray>
#include <QString>

namespace sectest {

inline QByteArray hex(const char* text)
{
    QString t = QString::fromLatin1(text);
    t.remove(u' ');
    return *ByteCodecs::hexDecode(t, ByteCodecs::HexCase::Either);
}

inline QString hexOf(QByteArrayView bytes) { return ByteCodecs::hexEncode(bytes); }
inline QString hexOf(const SecureBuffer& bytes) { return ByteCodecs::hexEncode(bytes.view()); }

inline QByteArray repeat(char c, qsizetype n) { return QByteArray(n, c); }

// DER TLV with a minimal definite length.
inline QByteArray der(unsigned char tag, const QByteArray& content)
{
    QByteArray out;
    out.append(char(tag));
    const qsizetype n = content.size();
    if (n < 0x80) {
        out.append(char(n));
    } else if (n < 0x100) {
        out.append('\x81').append(char(n));
    } else {
        out.append('\x82').append(char(n >> 8)).append(char(n & 0xFF));
    }
    return out + content;
}

inline QByteArray derSequence(const QByteArray& content) { return der(0x30, content); }

// An RSA SPKI around the given modulus and exponent INTEGER contents.
inline QByteArray rsaSpki(const QByteArray& modulusContent, const QByteArray& exponentContent,
                          bool withNull = true)
{
    const QByteArray algorithm = derSequence(der(0x06, hex("2A864886F70D010101")) + (withNull ? der(0x05, {}) : QByteArray()));
    const QByteArray key = derSequence(der(0x02, modulusContent) + der(0x02, exponentContent));
    return derSequence(algorithm + der(0x03, QByteArray(1, '\0') + key));
}

}  // namespace sectest
