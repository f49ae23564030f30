/*
 * Computes an ECDH shared secret: the scalar and the peer's coordinates become OpenSSL objects,
 * the point is multiplied by the scalar, and the affine X coordinate of the product is returned.
 */
#include "services/security/p256_key_agreement.h"

#include "runtime/argument_error.h"
#include "runtime/state_error.h"
#include "services/security/openssl_p256.h"

SecureBuffer P256KeyAgreement::sharedSecret(QByteArrayView scalar, const P256PublicKey& peer)
{
    BnPtr d = OpenSslP256::scalar(scalar);
    if (!d)
        throw ArgumentError(QStringLiteral("scalar"), QStringLiteral("must be a P-256 scalar in 1..N-1"));
    EcPointPtr q = OpenSslP256::validatedPoint(peer.x(), peer.y());
    if (!q)
        throw StateError(QStringLiteral("p256_agreement_failed"));
    const EC_GROUP* group = OpenSslP256::group();
    BnCtxPtr ctx = OpenSslP256::newCtx();
    EcPointPtr shared(EC_POINT_new(group));
    if (!shared || EC_POINT_mul(group, shared.get(), nullptr, q.get(), d.get(), ctx.get()) != 1)
        OpenSslP256::backendFailed();
    // The point at infinity has no affine coordinates, so it is turned away before X is read.
    if (EC_POINT_is_at_infinity(group, shared.get()))
        throw StateError(QStringLiteral("p256_agreement_failed"));
    BnPtr x = OpenSslP256::newBn();
    if (EC_POINT_get_affine_coordinates(group, shared.get(), x.get(), nullptr, ctx.get()) != 1)
        OpenSslP256::backendFailed();
    // X is written at fixed width, so a small value keeps its leading zero bytes.
    SecureBuffer out(32);
    if (!OpenSslP256::toFixed(x.get(), out.data()))
        OpenSslP256::backendFailed();
    return out;
}
