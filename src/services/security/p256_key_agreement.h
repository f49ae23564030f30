#pragma once

#include "runtime/secure_buffer.h"
#include "services/security/p256_public_key.h"

#include <QByteArrayView>

// ECDH on P-256: the X coordinate of d × Q as 32 bytes big-endian, in a wiping
// buffer. The peer's point is a P256PublicKey, so it has already been checked to
// lie on the curve; the scalar is 32 bytes with 1 <= d < N (ArgumentError "scalar").
class P256KeyAgreement {
public:
    static SecureBuffer sharedSecret(QByteArrayView scalar, const P256PublicKey& peer);
};
