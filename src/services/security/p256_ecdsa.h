#pragma once

#include "runtime/secure_buffer.h"
#include "services/security/p256_public_key.h"

#include <QByteArray>
#include <QByteArrayView>

// ECDSA on P-256 with SHA-256 as the message digest, signatures as raw 64 bytes
// (r ‖ s, each 32 bytes big-endian). Signing is deterministic (RFC 6979 with
// HMAC-SHA-256): the same key and message always give the same signature, and no
// random source can weaken the nonce. The scalar is 32 bytes with 1 <= d < N
// (ArgumentError "scalar" otherwise).
class P256Ecdsa {
public:
    static constexpr qsizetype kSignatureBytes = 64;

    // The first nonce candidate k of RFC 6979 section 3.2 for a 32-byte digest.
    static SecureBuffer rfc6979Nonce(QByteArrayView scalar, QByteArrayView digest);
    // (r, s) exactly as RFC 6979 defines them (s may exceed N / 2).
    static QByteArray signRfc6979(QByteArrayView scalar, QByteArrayView message);
    // The same signature in low-S form (s replaced by N - s when s > N / 2).
    static QByteArray signDeterministic(QByteArrayView scalar, QByteArrayView message);
    // Any signature with 0 < r, s < N that verifies over SHA-256(message); the low-S
    // rule is the caller's (ProtocolV2Spki::isCanonicalRawP256Signature).
    static bool verify(const P256PublicKey& key, QByteArrayView message, QByteArrayView signature);
};
