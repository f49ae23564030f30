/*
 * Supplies the P-256 constants and converts between 32-byte big-endian strings, BIGNUMs and curve
 * points. The group, its order and the field prime live in one shared object that is built on
 * first use. Input that is merely invalid gives null or false, while a failure inside OpenSSL
 * throws StateError through backendFailed, so callers can tell the two apart.
 */
#include "services/security/openssl_p256.h"

#include "runtime/state_error.h"

#include <openssl/obj_mac.h>

namespace {
struct Curve {
    EC_GROUP* group = nullptr;
    BIGNUM* order = nullptr;
    BIGNUM* prime = nullptr;
    Curve()
    {
        group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
        order = BN_new();
        prime = BN_new();
        if (!group || !order || !prime || EC_GROUP_get_order(group, order, nullptr) != 1
            || EC_GROUP_get_curve(group, prime, nullptr, nullptr, nullptr) != 1)
            OpenSslP256::backendFailed();
    }
    ~Curve()
    {
        BN_free(prime);
        BN_free(order);
        EC_GROUP_free(group);
    }
};

// A function-local static is initialized once, even with several threads. The pointers returned by
// group, order and prime belong to it and must not be freed by callers.
const Curve& curve()
{
    static const Curve c;
    return c;
}
}  // namespace

void OpenSslP256::backendFailed() { throw StateError(QStringLiteral("crypto_primitive_failed")); }

const EC_GROUP* OpenSslP256::group() { return curve().group; }
const BIGNUM* OpenSslP256::order() { return curve().order; }
const BIGNUM* OpenSslP256::prime() { return curve().prime; }

BnPtr OpenSslP256::newBn()
{
    BnPtr b(BN_new());
    if (!b)
        backendFailed();
    return b;
}

// Temporaries of this context come from OpenSSL's secure heap when one is set up, since secret
// scalars pass through it.
BnCtxPtr OpenSslP256::newCtx()
{
    BnCtxPtr c(BN_CTX_secure_new());
    if (!c)
        backendFailed();
    return c;
}

BnPtr OpenSslP256::fromBytes(QByteArrayView bigEndian)
{
    BnPtr b(BN_bin2bn(reinterpret_cast<const unsigned char*>(bigEndian.data()), int(bigEndian.size()), nullptr));
    if (!b)
        backendFailed();
    return b;
}

// Pads on the left: the value 1 becomes 31 zero bytes and 0x01. Padding keeps fields at fixed
// offsets when values are joined, as r and s are.
bool OpenSslP256::toFixed(const BIGNUM* value, unsigned char* out32)
{
    return BN_bn2binpad(value, out32, kScalarBytes) == kScalarBytes;
}

QByteArray OpenSslP256::toFixed(const BIGNUM* value)
{
    QByteArray out(kScalarBytes, Qt::Uninitialized);
    if (!toFixed(value, reinterpret_cast<unsigned char*>(out.data())))
        backendFailed();
    return out;
}

BnPtr OpenSslP256::scalar(QByteArrayView bytes32)
{
    if (bytes32.size() != kScalarBytes)
        return nullptr;
    BnPtr d = fromBytes(bytes32);
    // Zero and values from N upward are refused, not reduced, so two different byte strings never
    // stand for the same scalar.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), order()) >= 0)
        return nullptr;
    // The flag makes OpenSSL choose constant-time paths where it has them; it has to be set before
    // the value is used in arithmetic.
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    return d;
}

// Bad coordinates give null; a failed allocation or multiplication throws.
EcPointPtr OpenSslP256::validatedPoint(QByteArrayView x32, QByteArrayView y32)
{
    if (x32.size() != kScalarBytes || y32.size() != kScalarBytes)
        return nullptr;
    BnPtr x = fromBytes(x32);
    BnPtr y = fromBytes(y32);
    // Coordinates must be field elements; the library would otherwise reduce them and
    // accept a second spelling of the same point.
    if (BN_cmp(x.get(), prime()) >= 0 || BN_cmp(y.get(), prime()) >= 0)
        return nullptr;
    BnCtxPtr ctx = newCtx();
    EcPointPtr p(EC_POINT_new(group()));
    if (!p)
        backendFailed();
    // OpenSSL also refuses coordinates that are off the curve here, so this failure means bad
    // input and not a broken backend.
    if (EC_POINT_set_affine_coordinates(group(), p.get(), x.get(), y.get(), ctx.get()) != 1)
        return nullptr;
    if (EC_POINT_is_at_infinity(group(), p.get()) || EC_POINT_is_on_curve(group(), p.get(), ctx.get()) != 1)
        return nullptr;
    // N × P is the point at infinity exactly when the order of P divides N. N is prime and P is
    // not infinity, so the order is then N itself.
    EcPointPtr check(EC_POINT_new(group()));
    if (!check || EC_POINT_mul(group(), check.get(), nullptr, p.get(), order(), ctx.get()) != 1)
        backendFailed();
    if (!EC_POINT_is_at_infinity(group(), check.get()))
        return nullptr;
    return p;
}

// Infinity has no affine coordinates and gives false; x32 and y32 are then left as they were.
bool OpenSslP256::coordinates(const EC_POINT* point, QByteArray& x32, QByteArray& y32)
{
    if (EC_POINT_is_at_infinity(group(), point))
        return false;
    BnCtxPtr ctx = newCtx();
    BnPtr x = newBn();
    BnPtr y = newBn();
    if (EC_POINT_get_affine_coordinates(group(), point, x.get(), y.get(), ctx.get()) != 1)
        return false;
    x32 = toFixed(x.get());
    y32 = toFixed(y.get());
    return true;
}
