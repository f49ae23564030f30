/*
 * Wraps one OpenSSL EVP context for a single AES-256-GCM operation in one direction. aes256Gcm
 * sets the key and nonce, authenticate takes the associated data, update the text, and a finish
 * call ends the run; when encrypting, tag is read after that. The unique_ptr owns the context, so
 * moving the object hands it over and leaves the source without one.
 */
#include "services/security/openssl_cipher_context.h"

#include "runtime/state_error.h"

#include <openssl/evp.h>

#include <climits>

namespace {
[[noreturn]] void backendFailed() { throw StateError(QStringLiteral("crypto_primitive_failed")); }
// 2^30 bytes stay below the int limit of 2^31 - 1. An input of 2.5 GiB goes in as pieces of 1, 1
// and 0.5 GiB.
constexpr qsizetype kPiece = 1 << 30;
}  // namespace

void OpenSslCipherContext::Free::operator()(evp_cipher_ctx_st* c) const { EVP_CIPHER_CTX_free(c); }

OpenSslCipherContext::OpenSslCipherContext() : _ctx(EVP_CIPHER_CTX_new())
{
    if (!_ctx)
        backendFailed();
}
OpenSslCipherContext::OpenSslCipherContext(OpenSslCipherContext&&) noexcept = default;
OpenSslCipherContext& OpenSslCipherContext::operator=(OpenSslCipherContext&&) noexcept = default;
OpenSslCipherContext::~OpenSslCipherContext() = default;

// OpenSSL receives the key as a bare pointer and reads 32 bytes, so the key has to have that
// length.
OpenSslCipherContext OpenSslCipherContext::aes256Gcm(QByteArrayView key, QByteArrayView nonce, bool encrypt)
{
    OpenSslCipherContext c;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
    // The order matters: the cipher is chosen first, then the nonce length is set, and only then
    // are key and nonce loaded, because the length decides how the nonce is read.
    if (EVP_CipherInit_ex(c._ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1
        || EVP_CIPHER_CTX_ctrl(c._ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1
        || EVP_CipherInit_ex(c._ctx.get(), nullptr, nullptr, k, iv, encrypt ? 1 : 0) != 1)
        backendFailed();
    return c;
}

void OpenSslCipherContext::authenticate(QByteArrayView aad)
{
    for (qsizetype at = 0; at < aad.size(); at += kPiece) {
        const qsizetype n = qMin(kPiece, aad.size() - at);
        int outl = 0;
        // A null output pointer marks the input as associated data. Empty data skips the loop,
        // which GCM treats the same as having none.
        if (EVP_CipherUpdate(_ctx.get(), nullptr, &outl, reinterpret_cast<const unsigned char*>(aad.data() + at), int(n))
            != 1)
            backendFailed();
    }
}

qsizetype OpenSslCipherContext::update(QByteArrayView input, unsigned char* out)
{
    qsizetype total = 0;
    for (qsizetype at = 0; at < input.size(); at += kPiece) {
        const qsizetype n = qMin(kPiece, input.size() - at);
        int outl = 0;
        if (EVP_CipherUpdate(_ctx.get(), out + total, &outl,
                             reinterpret_cast<const unsigned char*>(input.data() + at), int(n))
            != 1)
            backendFailed();
        total += outl;
    }
    return total;
}

// GCM holds back no text, so any bytes produced here count as a failure. The result is returned,
// not thrown, and has to be checked before tag is used.
bool OpenSslCipherContext::finishEncryption()
{
    unsigned char rest[16];
    int outl = 0;
    return EVP_CipherFinal_ex(_ctx.get(), rest, &outl) == 1 && outl == 0;
}

QByteArray OpenSslCipherContext::tag()
{
    QByteArray t(16, Qt::Uninitialized);
    if (EVP_CIPHER_CTX_ctrl(_ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, t.data()) != 1)
        backendFailed();
    return t;
}

bool OpenSslCipherContext::finishDecryption(QByteArrayView tag)
{
    // The control call takes a non-const pointer, hence the copy.
    QByteArray copy = tag.toByteArray();
    if (EVP_CIPHER_CTX_ctrl(_ctx.get(), EVP_CTRL_GCM_SET_TAG, int(copy.size()), copy.data()) != 1)
        return false;
    unsigned char rest[16];
    int outl = 0;
    // The tag is compared in this call. Text already written by update is unauthenticated until it
    // returns true, and must be discarded when it returns false.
    return EVP_CipherFinal_ex(_ctx.get(), rest, &outl) == 1 && outl == 0;
}
