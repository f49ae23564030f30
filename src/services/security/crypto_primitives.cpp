/*
 * Wraps libcrypto calls so that a result leaves only after each return code, and where one is
 * reported the output length, has been checked. The methods are independent of one another and
 * share no state except one cached SHA-256 object. Hashing and key derivation build a fresh
 * context per call, owned by a smart pointer; AES-GCM goes through OpenSslCipherContext in a fixed
 * order of associated data, text, then finish. Bad argument sizes are refused before the library
 * is called.
 */
#include "services/security/crypto_primitives.h"

#include "runtime/argument_error.h"
#include "runtime/state_error.h"
#include "services/security/openssl_cipher_context.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <memory>

namespace {
[[noreturn]] void backendFailed() { throw StateError(QStringLiteral("crypto_primitive_failed")); }

// The pointer borrows from the view, so the viewed bytes must outlive the library call. For an
// empty view it must be paired with length 0, so that the placeholder byte is not read.
const unsigned char* bytes(QByteArrayView v)
{
    // OpenSSL refuses a null pointer for some empty inputs; hand it a valid address.
    static const unsigned char empty = 0;
    return v.isEmpty() ? &empty : reinterpret_cast<const unsigned char*>(v.data());
}

// These deleters let unique_ptr release the library objects on every way out, including the throws
// in the middle of a method.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct KdfFree {
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

void requireGcmKeyAndNonce(QByteArrayView key, QByteArrayView nonce)
{
    if (key.size() != CryptoPrimitives::kGcmKeyBytes)
        throw ArgumentError(QStringLiteral("key.length"), QStringLiteral("must be exactly 32 bytes"));
    if (nonce.size() != CryptoPrimitives::kGcmNonceBytes)
        throw ArgumentError(QStringLiteral("nonce.length"), QStringLiteral("must be exactly 12 bytes"));
}

// SHA-256 fetched from the default provider once: EVP_sha256() is fetched again, under the
// library's lock, by every digest that is begun with it.
const EVP_MD* sha256Digest()
{
    // Initialisation of a local static runs once even when threads arrive together. The fetched
    // object is deliberately kept for the life of the process, so callers must not free it.
    static const EVP_MD* const md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return md;
}
}  // namespace

QByteArray CryptoPrimitives::sha256(QByteArrayView input)
{
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256Digest(), nullptr) != 1)
        backendFailed();
    // Empty input skips the update, which leaves the digest of zero bytes as the result.
    if (!input.isEmpty() && EVP_DigestUpdate(ctx.get(), input.data(), std::size_t(input.size())) != 1)
        backendFailed();
    // Left uninitialised because the final call fills it; the length check confirms that all 32
    // bytes were written.
    QByteArray out(kSha256Bytes, Qt::Uninitialized);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != kSha256Bytes)
        backendFailed();
    return out;
}

QByteArray CryptoPrimitives::hmacSha256(QByteArrayView key, QByteArrayView input)
{
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac)
        backendFailed();
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx)
        backendFailed();
    char digest[] = "SHA256";
    // The parameter stores a pointer to the digest name, not a copy, so the array must live until
    // the init call. Size 0 makes OpenSSL measure the string itself.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // A null key pointer means "no key supplied" to this call, so an empty key has to arrive as a
    // valid address with length 0.
    if (EVP_MAC_init(ctx.get(), bytes(key), std::size_t(key.size()), params) != 1)
        backendFailed();
    if (!input.isEmpty() && EVP_MAC_update(ctx.get(), bytes(input), std::size_t(input.size())) != 1)
        backendFailed();
    QByteArray out(kSha256Bytes, Qt::Uninitialized);
    std::size_t len = 0;
    if (EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, std::size_t(out.size())) != 1
        || len != std::size_t(kSha256Bytes))
        backendFailed();
    return out;
}

// Salt comes before info here, while CryptoKeyDerivation::hkdfSha256 takes info first. Both are
// byte views, so swapped arguments compile and quietly derive a different key.
SecureBuffer CryptoPrimitives::hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info,
                                          qsizetype length)
{
    // HKDF numbers its 32-byte output blocks with a single octet starting at 1, so 255 * 32 = 8160
    // bytes is the most it can produce.
    if (length < 1 || length > 255 * kSha256Bytes)
        throw ArgumentError(QStringLiteral("length"), QStringLiteral("must be in the range 1..8160"));
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf)
        backendFailed();
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx)
        backendFailed();
    char digest[] = "SHA256";
    // RFC 5869 treats an absent salt as HashLen zero bytes; say so explicitly so that
    // an empty salt never depends on how the library reads a zero-length parameter.
    static const unsigned char zeroSalt[kSha256Bytes] = {};
    const unsigned char* saltBytes = salt.isEmpty() ? zeroSalt : bytes(salt);
    const std::size_t saltLength = salt.isEmpty() ? sizeof zeroSalt : std::size_t(salt.size());
    // Room for digest, key, salt, optional info and the terminator. With info the terminator lands
    // in params[4], without it in params[3]; one more parameter needs a larger array.
    OSSL_PARAM params[5];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(bytes(ikm)),
                                                    std::size_t(ikm.size()));
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(saltBytes),
                                                    saltLength);
    if (!info.isEmpty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(bytes(info)),
                                                        std::size_t(info.size()));
    params[n] = OSSL_PARAM_construct_end();
    // No mode parameter is set, so OpenSSL runs its default, extract followed by expand. The
    // parameters point into the caller's views, which are read only during the derive call below.
    SecureBuffer out{std::size_t(length)};
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
        backendFailed();
    return out;
}

SecureBuffer CryptoPrimitives::pbkdf2HmacSha256(QByteArrayView password, QByteArrayView salt, int iterations,
                                                qsizetype length)
{
    if (iterations < 1)
        throw ArgumentError(QStringLiteral("iterations"), QStringLiteral("must be positive"));
    // The sizes are narrowed to int further down. Without the bounds, a password of 4,294,967,295
    // bytes would become -1, which OpenSSL reads as "measure with strlen".
    if (length < 1 || length > INT_MAX || password.size() > INT_MAX || salt.size() > INT_MAX)
        throw ArgumentError(QStringLiteral("length"), QStringLiteral("must be positive"));
    SecureBuffer out{std::size_t(length)};
    if (PKCS5_PBKDF2_HMAC(password.isEmpty() ? "" : password.data(), int(password.size()), bytes(salt),
                          int(salt.size()), iterations, EVP_sha256(), int(length), out.data())
        != 1)
        backendFailed();
    return out;
}

CryptoPrimitives::GcmOutput CryptoPrimitives::aes256GcmEncrypt(QByteArrayView key, QByteArrayView nonce,
                                                               QByteArrayView aad, QByteArrayView plaintext)
{
    // The caller must supply a nonce not yet used with this key; only its length is checked here.
    requireGcmKeyAndNonce(key, nonce);
    OpenSslCipherContext ctx = OpenSslCipherContext::aes256Gcm(key, nonce, true);
    // GCM takes the associated data before any text, so this has to precede update().
    ctx.authenticate(aad);
    GcmOutput out;
    out.ciphertext = QByteArray(plaintext.size(), Qt::Uninitialized);
    const qsizetype written = ctx.update(plaintext, reinterpret_cast<unsigned char*>(out.ciphertext.data()));
    // GCM adds no padding, so 100 bytes of plaintext must give exactly 100 of ciphertext. The tag
    // exists only after the finishing step, which is why it is read last.
    if (written != plaintext.size() || !ctx.finishEncryption())
        backendFailed();
    out.tag = ctx.tag();
    return out;
}

std::optional<SecureBuffer> CryptoPrimitives::aes256GcmDecrypt(QByteArrayView key, QByteArrayView nonce,
                                                               QByteArrayView aad, QByteArrayView ciphertext,
                                                               QByteArrayView tag)
{
    requireGcmKeyAndNonce(key, nonce);
    // A tag of the wrong length is a caller's mistake and throws, unlike a tag that does not
    // match, which gives nullopt.
    if (tag.size() != kGcmTagBytes)
        throw ArgumentError(QStringLiteral("tag.length"), QStringLiteral("must be exactly 16 bytes"));
    OpenSslCipherContext ctx = OpenSslCipherContext::aes256Gcm(key, nonce, false);
    ctx.authenticate(aad);
    // The decrypted bytes land here before the tag has been checked. They must not be used or
    // passed on until finishDecryption has succeeded.
    SecureBuffer plaintext{std::size_t(ciphertext.size())};
    const qsizetype written = ctx.update(ciphertext, plaintext.data());
    if (written != ciphertext.size() || !ctx.finishDecryption(tag))
        return std::nullopt;  // plaintext is wiped by its destructor
    return plaintext;
}
