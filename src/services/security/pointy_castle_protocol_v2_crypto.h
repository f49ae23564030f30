#pragma once

#include "services/security/protocol_v2_crypto.h"

#include <cstddef>
#include <functional>

// The one implementation of ProtocolV2Crypto, on OpenSSL's libcrypto
// (CryptoPrimitives). Its only state is the secure random source; the system
// always supplies the operating system's generator (SecureRandom), which is safe
// to use from any thread.
class PointyCastleProtocolV2Crypto final : public ProtocolV2Crypto {
public:
    using RandomSource = std::function<void(void* data, std::size_t count)>;

    PointyCastleProtocolV2Crypto();
    explicit PointyCastleProtocolV2Crypto(RandomSource random);

    QByteArray sha256(QByteArrayView input) const override;
    QByteArray hmacSha256(QByteArrayView input, QByteArrayView key) const override;
    SecureBuffer hkdfSha256(QByteArrayView ikm, QByteArrayView info, qsizetype length,
                            QByteArrayView salt) const override;
    AeadBox aes256GcmEncrypt(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                             QByteArrayView plaintext) const override;
    SecureBuffer aes256GcmDecrypt(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                                  QByteArrayView ciphertext, QByteArrayView tag) const override;
    QByteArray aes256GcmEncryptTo(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                                  QByteArrayView plaintext, char* out) const override;
    void aes256GcmDecryptTo(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad, QByteArrayView ciphertext,
                            QByteArrayView tag, char* out) const override;
    QByteArray randomBytes(qsizetype length) const override;

private:
    RandomSource _random;
};
