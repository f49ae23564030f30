#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <memory>

struct evp_md_ctx_st;

// SHA-256 over input fed in pieces (OpenSSL's digest), for a text too long to hash in one
// stretch of work. finish() gives the 32-byte digest; the stream is then spent. A failure of
// the library throws StateError "crypto_primitive_failed", as CryptoPrimitives::sha256 does.
class Sha256Stream {
public:
    Sha256Stream();
    Sha256Stream(Sha256Stream&&) noexcept;
    Sha256Stream& operator=(Sha256Stream&&) noexcept;
    ~Sha256Stream();

    void update(QByteArrayView input);
    QByteArray finish();

private:
    struct Free {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> _ctx;
};
