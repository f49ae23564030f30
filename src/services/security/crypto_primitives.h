#pragma once

#include "runtime/secure_buffer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <optional>

// The symmetric primitives of the application on OpenSSL 3 (libcrypto), without
// any protocol rule: SHA-256, HMAC-SHA-256, HKDF-SHA-256, PBKDF2-HMAC-SHA-256 and
// one-shot AES-256-GCM with a 96-bit nonce and a 128-bit tag. The protocol codecs
// apply their own bounds and error texts on top (PointyCastleProtocolV2Crypto,
// CryptoKeyDerivation). Derived keys and decrypted plaintexts come back in
// SecureBuffer. A failure of the library itself throws StateError
// "crypto_primitive_failed"; a ciphertext that does not authenticate is not a
// failure of the library and gives nullopt.
class CryptoPrimitives {
public:
    static constexpr qsizetype kSha256Bytes = 32;
    static constexpr qsizetype kGcmKeyBytes = 32;
    static constexpr qsizetype kGcmNonceBytes = 12;
    static constexpr qsizetype kGcmTagBytes = 16;

    struct GcmOutput {
        QByteArray ciphertext;  // as long as the plaintext
        QByteArray tag;         // 16 bytes
    };

    static QByteArray sha256(QByteArrayView input);
    static QByteArray hmacSha256(QByteArrayView key, QByteArrayView input);
    // RFC 5869; an empty salt is the hash length of zero bytes. length 1..8160.
    static SecureBuffer hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info, qsizetype length);
    // RFC 8018 with HMAC-SHA-256; iterations >= 1, length >= 1.
    static SecureBuffer pbkdf2HmacSha256(QByteArrayView password, QByteArrayView salt, int iterations, qsizetype length);

    // key 32 bytes, nonce 12 bytes (checked: ArgumentError otherwise).
    static GcmOutput aes256GcmEncrypt(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                                      QByteArrayView plaintext);
    // nullopt when anything fails to authenticate; no partial plaintext is ever returned.
    static std::optional<SecureBuffer> aes256GcmDecrypt(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                                                        QByteArrayView ciphertext, QByteArrayView tag);
};
