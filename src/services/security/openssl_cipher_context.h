#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <memory>

struct evp_cipher_ctx_st;

// An AES-256-GCM context of OpenSSL (96-bit nonce, 128-bit tag), shared by the
// one-shot and the streamed ciphers. Inputs of any size are fed in pieces that
// fit the library's int lengths. Failures of the library throw StateError
// "crypto_primitive_failed"; a failed tag is reported by finishDecryption.
class OpenSslCipherContext {
public:
    static OpenSslCipherContext aes256Gcm(QByteArrayView key, QByteArrayView nonce, bool encrypt);

    OpenSslCipherContext(OpenSslCipherContext&&) noexcept;
    OpenSslCipherContext& operator=(OpenSslCipherContext&&) noexcept;
    ~OpenSslCipherContext();

    // Associated data; only before the first update.
    void authenticate(QByteArrayView aad);
    // Writes exactly input.size() bytes at out (GCM is a stream mode) and returns that count.
    qsizetype update(QByteArrayView input, unsigned char* out);
    bool finishEncryption();
    QByteArray tag();  // after finishEncryption
    // Checks the tag; false when it does not authenticate.
    bool finishDecryption(QByteArrayView tag);

private:
    OpenSslCipherContext();
    struct Free {
        void operator()(evp_cipher_ctx_st* c) const;
    };
    std::unique_ptr<evp_cipher_ctx_st, Free> _ctx;
};
