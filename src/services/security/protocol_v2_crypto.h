#pragma once

#include "runtime/secure_buffer.h"
#include "services/security/aead_box.h"

#include <QByteArray>
#include <QByteArrayView>

// The symmetric primitives every protocol-v2 codec and service is given: SHA-256,
// HMAC-SHA-256, HKDF-SHA-256, AES-256-GCM and secure random bytes. Every byte
// input is bounded to 64 MiB (RangeError "<input>.length"). Keys and plaintexts
// come back in SecureBuffer.
class ProtocolV2Crypto {
public:
    static constexpr qsizetype kMaximumInputBytes = 67'108'864;
    static constexpr qsizetype kMaximumRandomBytes = 65'536;

    virtual ~ProtocolV2Crypto() = default;

    virtual QByteArray sha256(QByteArrayView input) const = 0;
    // ArgumentError "key.length" "must be nonzero" for an empty key.
    virtual QByteArray hmacSha256(QByteArrayView input, QByteArrayView key) const = 0;
    // Every caller of the system asks for 32 bytes; 1..8160 are supported.
    virtual SecureBuffer hkdfSha256(QByteArrayView ikm, QByteArrayView info, qsizetype length,
                                    QByteArrayView salt) const = 0;
    virtual AeadBox aes256GcmEncrypt(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                                     QByteArrayView plaintext) const = 0;
    // CryptoAuthenticationException for any failure of the decryption.
    virtual SecureBuffer aes256GcmDecrypt(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                                          QByteArrayView ciphertext, QByteArrayView tag) const = 0;
    // The same over the caller's buffer (large messages, without a fresh array each): the
    // ciphertext (plaintext) written at `out`, as many bytes as the input. Encryption answers the
    // tag; decryption throws CryptoAuthenticationException with `out` zeroed.
    virtual QByteArray aes256GcmEncryptTo(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                                          QByteArrayView plaintext, char* out) const = 0;
    virtual void aes256GcmDecryptTo(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                                    QByteArrayView ciphertext, QByteArrayView tag, char* out) const = 0;
    // 0..65,536 bytes (RangeError "length" otherwise).
    virtual QByteArray randomBytes(qsizetype length) const = 0;
};
