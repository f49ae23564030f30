/*
 * Decrypts pieces as they arrive but keeps the plaintext to itself until the tag has been
 * verified. With a trailing tag, update passes on to feed just the bytes that can no longer belong
 * to the tag; with a detached one, whole pieces go to feed. Both forms of finish end in verify,
 * which either hands the buffer over or throws. The cipher context doubles as the state flag: once
 * it is gone, update and finish throw StateError.
 */
#include "services/security/aes256_gcm_stream_decryptor.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/security/crypto_authentication_exception.h"
#include "services/security/openssl_cipher_context.h"

#include <cstring>

Aes256GcmStreamDecryptor::Aes256GcmStreamDecryptor(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                                                   qsizetype maximumPlaintextBytes, Tag tag)
    : _maximum(maximumPlaintextBytes), _tagPlacement(tag)
{
    if (key.size() != 32)
        throw ArgumentError(QStringLiteral("key.length"), QStringLiteral("must be exactly 32 bytes"));
    if (nonce.size() != 12)
        throw ArgumentError(QStringLiteral("nonce.length"), QStringLiteral("must be exactly 12 bytes"));
    if (maximumPlaintextBytes < 0)
        throw ArgumentError(QStringLiteral("maximumPlaintextBytes"), QStringLiteral("must be non-negative"));
    _ctx = std::make_unique<OpenSslCipherContext>(OpenSslCipherContext::aes256Gcm(key, nonce, false));
    // The associated data must enter GCM before the first ciphertext byte.
    _ctx->authenticate(aad);
}

// _held is a plain array that nothing else clears, unlike the plaintext, which sits in a wiping
// buffer.
Aes256GcmStreamDecryptor::~Aes256GcmStreamDecryptor() { SecureBuffer::wipe(_held, sizeof _held); }

// Ends the stream after success as well as failure; dropping the context is what makes later calls
// fail.
void Aes256GcmStreamDecryptor::abandon()
{
    _ctx.reset();
    _plaintext.clear();
    _plaintextSize = 0;
    SecureBuffer::wipe(_held, sizeof _held);
    _heldSize = 0;
}

void Aes256GcmStreamDecryptor::feed(QByteArrayView ciphertext)
{
    if (ciphertext.isEmpty())
        return;
    // Compares with the room left instead of adding the sizes, so a huge piece cannot overflow the
    // sum.
    if (ciphertext.size() > _maximum - _plaintextSize) {
        abandon();
        throw FormatError(QStringLiteral("aes_gcm_stream_limit_exceeded"));
    }
    const qsizetype needed = _plaintextSize + ciphertext.size();
    if (std::size_t(needed) > _plaintext.size()) {
        // Grow geometrically; resize copies into a fresh buffer and wipes the old one.
        qsizetype capacity = qMax<qsizetype>(needed, qsizetype(_plaintext.size()) * 2);
        // The cap never falls below needed, which the check above keeps within the maximum. With a
        // maximum of 100 and a full buffer of 40, a 10-byte piece grows it to 80; 40 more bytes
        // need 90, and the doubled 160 is cut to 100.
        capacity = qMin(capacity, _maximum);
        _plaintext.resize(std::size_t(capacity));
    }
    _ctx->update(ciphertext, _plaintext.data() + _plaintextSize);
    _plaintextSize = needed;
}

void Aes256GcmStreamDecryptor::update(QByteArrayView piece)
{
    if (!_ctx)
        throw StateError(QStringLiteral("aes_gcm_stream_finished"));
    if (_tagPlacement == Tag::Detached) {
        feed(piece);
        return;
    }
    // Keep the last 16 bytes of everything seen so far back from the cipher.
    const qsizetype total = _heldSize + piece.size();
    if (total <= 16) {
        std::memcpy(_held + _heldSize, piece.data(), std::size_t(piece.size()));
        _heldSize = total;
        return;
    }
    // With 16 bytes held and a piece of 10, release is 10: all of it comes from the held bytes, 6
    // of those stay and the piece fills the rest. With 5 held and a piece of 20, release is 9: the
    // 5 held bytes, then 4 of the piece, whose last 16 become the new held bytes.
    const qsizetype release = total - 16;  // bytes that are certainly ciphertext
    const qsizetype fromHeld = qMin(release, _heldSize);
    feed(QByteArrayView(reinterpret_cast<const char*>(_held), fromHeld));
    const qsizetype fromPiece = release - fromHeld;
    feed(piece.first(fromPiece));
    // New held bytes: what stays of the old ones, then the tail of the piece.
    unsigned char next[16];
    const qsizetype keepOld = _heldSize - fromHeld;
    std::memcpy(next, _held + fromHeld, std::size_t(keepOld));
    std::memcpy(next + keepOld, piece.data() + fromPiece, std::size_t(piece.size() - fromPiece));
    std::memcpy(_held, next, 16);
    SecureBuffer::wipe(next, sizeof next);
    _heldSize = 16;
}

SecureBuffer Aes256GcmStreamDecryptor::verify(QByteArrayView tag)
{
    // Taking the context out first finishes the stream whatever the tag check gives.
    std::unique_ptr<OpenSslCipherContext> ctx = std::move(_ctx);
    if (!ctx->finishDecryption(tag)) {
        abandon();
        throw CryptoAuthenticationException();
    }
    // Cuts off the spare capacity left by geometric growth, so the caller gets exactly the
    // decrypted length.
    _plaintext.resize(std::size_t(_plaintextSize));
    SecureBuffer out = std::move(_plaintext);
    abandon();
    return out;
}

SecureBuffer Aes256GcmStreamDecryptor::finish()
{
    if (!_ctx)
        throw StateError(QStringLiteral("aes_gcm_stream_finished"));
    if (_tagPlacement != Tag::Trailing)
        throw StateError(QStringLiteral("aes_gcm_stream_tag_detached"));
    if (_heldSize != 16) {
        abandon();
        throw CryptoAuthenticationException();
    }
    const QByteArray tag(reinterpret_cast<const char*>(_held), 16);
    return verify(tag);
}

SecureBuffer Aes256GcmStreamDecryptor::finish(QByteArrayView tag)
{
    if (!_ctx)
        throw StateError(QStringLiteral("aes_gcm_stream_finished"));
    // Calling the wrong form of finish changes nothing; the stream can still be finished with the
    // right one.
    if (_tagPlacement != Tag::Detached)
        throw StateError(QStringLiteral("aes_gcm_stream_tag_trailing"));
    if (tag.size() != 16) {
        abandon();
        throw CryptoAuthenticationException();
    }
    return verify(tag);
}
