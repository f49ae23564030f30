#pragma once

#include "runtime/secure_buffer.h"

#include <QByteArray>
#include <QByteArrayView>

class P256PublicKey;

namespace tessaro::security {

// What a stored key holds: a P-256 signing key, a P-256 agreement key, or something
// else under a device-key name (refused by the key store).
enum class KeyAlgorithm { ecdsaP256, ecdhP256, other };

// One opened device key of a key provider. Its private part never leaves the provider;
// it answers its public point, signs digests and agrees secrets. No handle outlives
// the object, and nothing is cached beyond the call that opened it.
class PersistedKey {
public:
    virtual ~PersistedKey() = default;

    virtual bool hardwareBacked() const = 0;
    virtual KeyAlgorithm algorithm() const = 0;
    // The private key cannot be exported or copied out of its provider.
    virtual bool exportPolicyIsZero() const = 0;
    // X ‖ Y, 32 bytes each; empty or of another size when the key is not P-256.
    virtual QByteArray publicPoint() const = 0;
    // ECDSA over a 32-byte SHA-256 digest: r ‖ s (not normalised). CryptoError on failure.
    virtual QByteArray signDigest(QByteArrayView digest) const = 0;
    // ECDH with a point already checked to lie on the curve: the shared X, 32 bytes.
    virtual SecureBuffer agree(const P256PublicKey& peer) const = 0;
};

}  // namespace tessaro::security
