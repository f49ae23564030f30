#pragma once

#include "runtime/secure_buffer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <memory>

class OpenSslCipherContext;

// AES-256-GCM decryption of a sealed stream that releases nothing before the tag
// has been checked. The pieces given to update are the ciphertext followed by the
// 16-byte tag (the tag's place is only known when the stream ends, so the last 16
// bytes seen are always held back); with a detached tag they are the ciphertext
// alone and finish is given the tag. The plaintext is gathered in a wiping buffer
// of at most maximumPlaintextBytes and handed out by finish once the tag verifies;
// on a failed tag it is wiped and CryptoAuthenticationException is thrown.
class Aes256GcmStreamDecryptor {
public:
    enum class Tag { Trailing, Detached };

    // ArgumentError "key.length" / "nonce.length"; maximumPlaintextBytes >= 0.
    Aes256GcmStreamDecryptor(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                             qsizetype maximumPlaintextBytes, Tag tag = Tag::Trailing);
    ~Aes256GcmStreamDecryptor();
    Aes256GcmStreamDecryptor(const Aes256GcmStreamDecryptor&) = delete;
    Aes256GcmStreamDecryptor& operator=(const Aes256GcmStreamDecryptor&) = delete;

    // FormatError "aes_gcm_stream_limit_exceeded" once the ciphertext outgrows the maximum
    // (everything gathered is wiped and the stream is finished).
    void update(QByteArrayView piece);
    // Trailing tag: a stream shorter than 16 bytes does not authenticate.
    SecureBuffer finish();
    // Detached tag (16 bytes).
    SecureBuffer finish(QByteArrayView tag);

private:
    void feed(QByteArrayView ciphertext);
    SecureBuffer verify(QByteArrayView tag);
    void abandon();

    std::unique_ptr<OpenSslCipherContext> _ctx;
    qsizetype _maximum;
    Tag _tagPlacement;
    SecureBuffer _plaintext;
    qsizetype _plaintextSize = 0;
    unsigned char _held[16] = {};
    qsizetype _heldSize = 0;
};
