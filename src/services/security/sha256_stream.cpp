/*
 * Wraps one OpenSSL digest context: the constructor starts it, update may feed it repeatedly, and
 * finish takes the digest and frees the context. An empty _ctx therefore marks a stream that is
 * finished or moved from, and update and finish both throw on it.
 */
#include "services/security/sha256_stream.h"

#include "runtime/state_error.h"
#include "services/security/crypto_primitives.h"

#include <openssl/evp.h>

namespace {
[[noreturn]] void backendFailed() { throw StateError(QStringLiteral("crypto_primitive_failed")); }
}  // namespace

void Sha256Stream::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256Stream::Sha256Stream() : _ctx(EVP_MD_CTX_new())
{
    if (!_ctx || EVP_DigestInit_ex(_ctx.get(), EVP_sha256(), nullptr) != 1)
        backendFailed();
}

Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(QByteArrayView input)
{
    if (!_ctx)
        backendFailed();
    // Empty input is skipped, so a null data pointer never reaches OpenSSL and the digest is
    // unaffected.
    if (!input.isEmpty() && EVP_DigestUpdate(_ctx.get(), input.data(), std::size_t(input.size())) != 1)
        backendFailed();
}

QByteArray Sha256Stream::finish()
{
    if (!_ctx)
        backendFailed();
    QByteArray out(CryptoPrimitives::kSha256Bytes, Qt::Uninitialized);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(_ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1
        || len != CryptoPrimitives::kSha256Bytes)
        backendFailed();
    _ctx.reset();
    return out;
}
