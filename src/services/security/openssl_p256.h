#pragma once

// The P-256 group of OpenSSL and small ownership helpers for its BIGNUM and
// EC_POINT values. Included only by the security .cpp files (it pulls in
// OpenSSL's headers).

#include <QByteArray>
#include <QByteArrayView>

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <memory>

struct OpenSslBnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct OpenSslBnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct OpenSslPointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, OpenSslBnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, OpenSslBnCtxFree>;
using EcPointPtr = std::unique_ptr<EC_POINT, OpenSslPointFree>;

class OpenSslP256 {
public:
    static constexpr qsizetype kScalarBytes = 32;

    static const EC_GROUP* group();
    static const BIGNUM* order();  // N
    static const BIGNUM* prime();  // p of the field
    static BnPtr newBn();
    static BnCtxPtr newCtx();
    static BnPtr fromBytes(QByteArrayView bigEndian);
    // 32 bytes big-endian with leading zeros; false when the value needs more.
    static bool toFixed(const BIGNUM* value, unsigned char* out32);
    static QByteArray toFixed(const BIGNUM* value);
    // The private scalar d of 32 bytes with 1 <= d < N (marked for constant-time use),
    // or null for anything else.
    static BnPtr scalar(QByteArrayView bytes32);
    // A point from affine coordinates below p that lies on the curve, is not the point at
    // infinity and has order N; null otherwise.
    static EcPointPtr validatedPoint(QByteArrayView x32, QByteArrayView y32);
    // Affine coordinates of a point that is not at infinity.
    static bool coordinates(const EC_POINT* point, QByteArray& x32, QByteArray& y32);

    [[noreturn]] static void backendFailed();
};
