/*
 * Builds compact ES256 tokens and the matching public key set from private P-256 scalars held in
 * memory. Both constructors leave at least one key in the list, and the signing methods rely on
 * that when they take the front one. Public points are not stored but derived from the scalars
 * whenever the key set is written, so a key added later appears in the next `jwks()` result.
 */
#include "support/test_jwt_signer.h"

#include "runtime/byte_codecs.h"
#include "runtime/json_writer.h"
#include "runtime/secure_random.h"
#include "services/security/p256_ecdsa.h"
#include "services/security/p256_public_key.h"

#include <stdexcept>

namespace {
QString b64(QByteArrayView bytes)
{
    return ByteCodecs::base64UrlEncode(bytes, ByteCodecs::Padding::Unpadded);
}
}  // namespace

TestJwtSigner::TestJwtSigner()
{
    addKey(QStringLiteral("test-key-1"));
}

TestJwtSigner::TestJwtSigner(const QString& kid, SecureBuffer scalar)
{
    // The derived point is discarded; the call serves only as a range check, and whatever it
    // throws becomes one exception type.
    try {
        P256PublicKey::forScalar(scalar.view());
    } catch (...) {
        throw std::invalid_argument("jwt signer: not a P-256 private key");
    }
    _keys.push_back(Key{kid, std::move(scalar)});
}

QString TestJwtSigner::addKey(const QString& kid)
{
    for (;;) {
        SecureBuffer scalar = SecureRandom::secretBytes(32);
        try {
            P256PublicKey::forScalar(scalar.view());
        } catch (...) {
            continue;  // outside 1..N-1: draw again
        }
        _keys.push_back(Key{kid, std::move(scalar)});
        return kid;
    }
}

QByteArray TestJwtSigner::jwks() const
{
    JsonArray keys;
    for (const Key& key : _keys) {
        const P256PublicKey pub = P256PublicKey::forScalar(key.scalar.view());
        keys.append(JsonObject{{QStringLiteral("kty"), "EC"}, {QStringLiteral("crv"), "P-256"},
                               {QStringLiteral("alg"), "ES256"}, {QStringLiteral("use"), "sig"},
                               {QStringLiteral("kid"), key.kid}, {QStringLiteral("x"), b64(pub.x())},
                               {QStringLiteral("y"), b64(pub.y())}});
    }
    return JsonWriter::write(JsonObject{{QStringLiteral("keys"), keys}});
}

QString TestJwtSigner::sign(const JsonObject& payload) const
{
    return signWith(JsonObject{{QStringLiteral("alg"), "ES256"}, {QStringLiteral("kid"), firstKeyId()},
                               {QStringLiteral("typ"), "JWT"}},
                    payload, firstKeyId());
}

QString TestJwtSigner::signWith(const JsonObject& header, const JsonObject& payload, const QString& keyId,
                                const QByteArray* signatureOverride) const
{
    // The search runs to the end, so among keys sharing a kid the last one added signs.
    const Key* key = &_keys.front();
    for (const Key& candidate : _keys)
        if (candidate.kid == keyId)
            key = &candidate;
    const QString input = b64(JsonWriter::write(header)) + QLatin1Char('.') + b64(JsonWriter::write(payload));
    // The override is raw signature bytes, encoded below like a real signature; an empty array
    // gives "header.payload." with nothing after the last dot.
    const QByteArray signature =
        signatureOverride ? *signatureOverride : P256Ecdsa::signDeterministic(key->scalar.view(), input.toLatin1());
    return input + QLatin1Char('.') + b64(signature);
}

QString TestJwtSigner::signInput(const QString& input) const
{
    // The input is signed as it stands, without encoding or checking its parts.
    return input + QLatin1Char('.') + b64(P256Ecdsa::signDeterministic(_keys.front().scalar.view(), input.toLatin1()));
}
