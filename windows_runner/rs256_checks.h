#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace tessaro::security {

// The strict checks of the presence key and its RS256 signatures (OpenSSL).
class Rs256Checks {
public:
    enum class Padding { pkcs1v15, pss };

    // 256 to 512 bytes of canonical DER SubjectPublicKeyInfo: rsaEncryption with NULL
    // parameters, no unused bits, a 2048-bit key, and the same bytes when re-encoded.
    static bool isRsa2048Spki(QByteArrayView spki) noexcept;
    // SHA-256 of the message verified with the SPKI's key; PSS with a 32-byte salt.
    // Any failure (import, hashing, verification) answers false.
    static bool verifyRs256(QByteArrayView spki, QByteArrayView message, QByteArrayView signature,
                            Padding padding) noexcept;
    // The canonical SPKI DER of an RSA public key (modulus big-endian); empty on failure.
    static QByteArray rsaSpki(QByteArrayView modulus, quint32 exponent);
};

}  // namespace tessaro::security
