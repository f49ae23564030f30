#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <memory>

class OpenSslCipherContext;

// AES-256-GCM over a stream of plaintext pieces (96-bit nonce, 128-bit tag): each
// update returns the ciphertext of its piece, finish returns the 16-byte tag. The
// sealed stream is the ciphertext pieces in order followed by the tag. The nonce
// is the caller's and must never repeat under one key.
class Aes256GcmStreamEncryptor {
public:
    // ArgumentError "key.length" / "nonce.length" for a key other than 32 or a nonce other than 12 bytes.
    Aes256GcmStreamEncryptor(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad);
    ~Aes256GcmStreamEncryptor();
    Aes256GcmStreamEncryptor(const Aes256GcmStreamEncryptor&) = delete;
    Aes256GcmStreamEncryptor& operator=(const Aes256GcmStreamEncryptor&) = delete;

    QByteArray update(QByteArrayView plaintext);
    // The tag; StateError "aes_gcm_stream_finished" for any use after finish.
    QByteArray finish();

private:
    std::unique_ptr<OpenSslCipherContext> _ctx;
};
