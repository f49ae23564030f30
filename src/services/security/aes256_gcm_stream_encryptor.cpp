/*
 * Encrypts a stream piece by piece, giving each piece's ciphertext back at once and the tag at the
 * end. The cipher context carries the running state between calls, so pieces must be fed in stream
 * order. finish gives the context up, and its absence makes each later call throw.
 */
#include "services/security/aes256_gcm_stream_encryptor.h"

#include "runtime/argument_error.h"
#include "runtime/state_error.h"
#include "services/security/openssl_cipher_context.h"

Aes256GcmStreamEncryptor::Aes256GcmStreamEncryptor(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad)
{
    if (key.size() != 32)
        throw ArgumentError(QStringLiteral("key.length"), QStringLiteral("must be exactly 32 bytes"));
    if (nonce.size() != 12)
        throw ArgumentError(QStringLiteral("nonce.length"), QStringLiteral("must be exactly 12 bytes"));
    _ctx = std::make_unique<OpenSslCipherContext>(OpenSslCipherContext::aes256Gcm(key, nonce, true));
    _ctx->authenticate(aad);
}

Aes256GcmStreamEncryptor::~Aes256GcmStreamEncryptor() = default;

QByteArray Aes256GcmStreamEncryptor::update(QByteArrayView plaintext)
{
    if (!_ctx)
        throw StateError(QStringLiteral("aes_gcm_stream_finished"));
    // GCM adds no padding, so the output is as long as the input and an empty piece gives an empty
    // result.
    QByteArray out(plaintext.size(), Qt::Uninitialized);
    _ctx->update(plaintext, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

QByteArray Aes256GcmStreamEncryptor::finish()
{
    if (!_ctx)
        throw StateError(QStringLiteral("aes_gcm_stream_finished"));
    // Moved to a local so that a failed finish also ends the stream; the context must live on
    // until its tag has been read below.
    std::unique_ptr<OpenSslCipherContext> ctx = std::move(_ctx);
    if (!ctx->finishEncryption())
        throw StateError(QStringLiteral("crypto_primitive_failed"));
    return ctx->tag();
}
