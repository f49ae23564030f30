/*
 * Checks argument sizes, then passes the work to CryptoPrimitives or, in the two methods that
 * write to a caller's buffer, drives an OpenSslCipherContext directly. Wrong sizes surface as
 * ArgumentError or RangeError before any cipher runs, while a decryption that fails later becomes
 * CryptoAuthenticationException. Nothing here remembers nonces: the caller must never repeat one
 * under the same key, or GCM loses its protection.
 */
#include "services/security/pointy_castle_protocol_v2_crypto.h"

#include "runtime/argument_error.h"
#include "runtime/range_error.h"
#include "runtime/secure_buffer.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/security/crypto_authentication_exception.h"
#include "services/security/crypto_primitives.h"
#include "services/security/openssl_cipher_context.h"

namespace {
// The limit is inclusive and empty input passes. The name ends up in the error, as in
// "aad.length".
void bound(QByteArrayView input, const char* name)
{
    if (input.size() > ProtocolV2Crypto::kMaximumInputBytes)
        throw RangeError::outside(QString::fromLatin1(name) + QStringLiteral(".length"), 0,
                                  ProtocolV2Crypto::kMaximumInputBytes);
}

// A 32-byte key is what AES-256 takes, and 12 bytes is the nonce size GCM uses directly, without
// hashing it first.
void requireKeyAndNonce(QByteArrayView key, QByteArrayView nonce)
{
    if (key.size() != 32)
        throw ArgumentError(QStringLiteral("key.length"), QStringLiteral("must be exactly 32 bytes"));
    if (nonce.size() != 12)
        throw ArgumentError(QStringLiteral("nonce.length"), QStringLiteral("must be exactly 12 bytes"));
}
}  // namespace

PointyCastleProtocolV2Crypto::PointyCastleProtocolV2Crypto() : _random(&SecureRandom::fill) {}

PointyCastleProtocolV2Crypto::PointyCastleProtocolV2Crypto(RandomSource random) : _random(std::move(random)) {}

QByteArray PointyCastleProtocolV2Crypto::sha256(QByteArrayView input) const
{
    bound(input, "input");
    return CryptoPrimitives::sha256(input);
}

QByteArray PointyCastleProtocolV2Crypto::hmacSha256(QByteArrayView input, QByteArrayView key) const
{
    // Needs its own check, because bound() accepts a size of zero.
    if (key.isEmpty())
        throw ArgumentError(QStringLiteral("key.length"), QStringLiteral("must be nonzero"));
    bound(key, "key");
    bound(input, "input");
    // The arguments change places: this interface takes input then key, the primitive key then
    // input. Both are byte views, so the compiler would not notice a mix-up.
    return CryptoPrimitives::hmacSha256(key, input);
}

SecureBuffer PointyCastleProtocolV2Crypto::hkdfSha256(QByteArrayView ikm, QByteArrayView info, qsizetype length,
                                                      QByteArrayView salt) const
{
    bound(ikm, "ikm");
    bound(salt, "salt");
    bound(info, "info");
    // Here salt moves ahead of info, again between parameters of the same type.
    return CryptoPrimitives::hkdfSha256(ikm, salt, info, length);
}

AeadBox PointyCastleProtocolV2Crypto::aes256GcmEncrypt(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                                                       QByteArrayView plaintext) const
{
    requireKeyAndNonce(key, nonce);
    bound(plaintext, "plaintext");
    bound(aad, "aad");
    CryptoPrimitives::GcmOutput out = CryptoPrimitives::aes256GcmEncrypt(key, nonce, aad, plaintext);
    return AeadBox(nonce, out.ciphertext, out.tag);
}

SecureBuffer PointyCastleProtocolV2Crypto::aes256GcmDecrypt(QByteArrayView key, QByteArrayView nonce,
                                                            QByteArrayView aad, QByteArrayView ciphertext,
                                                            QByteArrayView tag) const
{
    requireKeyAndNonce(key, nonce);
    // GCM itself permits shorter tags, which are easier to forge. A wrong length counts as a
    // caller's mistake and not as a failed authentication.
    if (tag.size() != 16)
        throw ArgumentError(QStringLiteral("tag.length"), QStringLiteral("must be exactly 16 bytes"));
    bound(ciphertext, "ciphertext");
    bound(aad, "aad");
    std::optional<SecureBuffer> plaintext;
    try {
        plaintext = CryptoPrimitives::aes256GcmDecrypt(key, nonce, aad, ciphertext, tag);
    } catch (const std::exception&) {
        // Any failure of the decryption, not only a wrong tag, reads as "does not authenticate".
        throw CryptoAuthenticationException();
    }
    // The primitive can also report failure with an empty result; both ways end in the same
    // exception.
    if (!plaintext)
        throw CryptoAuthenticationException();
    return std::move(*plaintext);
}

// The caller provides room for plaintext.size() bytes at out: GCM ciphertext is as long as its
// plaintext, and the tag is returned separately.
QByteArray PointyCastleProtocolV2Crypto::aes256GcmEncryptTo(QByteArrayView key, QByteArrayView nonce,
                                                             QByteArrayView aad, QByteArrayView plaintext,
                                                             char* out) const
{
    requireKeyAndNonce(key, nonce);
    bound(plaintext, "plaintext");
    bound(aad, "aad");
    OpenSslCipherContext ctx = OpenSslCipherContext::aes256Gcm(key, nonce, true);
    // GCM takes the additional data before the first byte of text.
    ctx.authenticate(aad);
    // The tag exists only once encryption has been finished, so this must succeed before ctx.tag()
    // is read.
    if (ctx.update(plaintext, reinterpret_cast<unsigned char*>(out)) != plaintext.size() || !ctx.finishEncryption())
        throw StateError(QStringLiteral("crypto_primitive_failed"));
    return ctx.tag();
}

// Writes up to ciphertext.size() bytes to out before the tag is checked, so the caller must not
// read out until this returns normally. A rejected argument size leaves out untouched.
void PointyCastleProtocolV2Crypto::aes256GcmDecryptTo(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                                                      QByteArrayView ciphertext, QByteArrayView tag, char* out) const
{
    requireKeyAndNonce(key, nonce);
    if (tag.size() != 16)
        throw ArgumentError(QStringLiteral("tag.length"), QStringLiteral("must be exactly 16 bytes"));
    bound(ciphertext, "ciphertext");
    bound(aad, "aad");
    bool authentic = false;
    try {
        OpenSslCipherContext ctx = OpenSslCipherContext::aes256Gcm(key, nonce, false);
        ctx.authenticate(aad);
        // The plaintext is already in out when finishDecryption() compares the tag; a short update
        // skips that step and counts as failure.
        authentic = ctx.update(ciphertext, reinterpret_cast<unsigned char*>(out)) == ciphertext.size()
                    && ctx.finishDecryption(tag);
    } catch (const std::exception&) {
        authentic = false;
    }
    // Any failure of the decryption, not only a wrong tag, reads as "does not authenticate";
    // nothing of an unauthenticated plaintext is left behind.
    if (!authentic) {
        SecureBuffer::wipe(out, std::size_t(ciphertext.size()));
        throw CryptoAuthenticationException();
    }
}

QByteArray PointyCastleProtocolV2Crypto::randomBytes(qsizetype length) const
{
    // Zero is allowed and gives an empty array without calling the random source.
    if (length < 0 || length > kMaximumRandomBytes)
        throw RangeError::outside(QStringLiteral("length"), 0, kMaximumRandomBytes);
    QByteArray out(length, '\0');
    if (length > 0)
        _random(out.data(), std::size_t(length));
    return out;
}
