#pragma once

#include "services/security/p256_public_key.h"
#include "services/security/p256_signature.h"
#include "services/security/rsa_public_key.h"

#include <QByteArrayView>

// Strict readers of the public keys and signatures that cross a device boundary:
// DER SubjectPublicKeyInfo of a P-256 or an RSA-2048 key, accepted only in its one
// canonical DER form, and raw 64-byte low-S P-256 signatures. Failures are
// FormatErrors with fixed messages ("Invalid canonical DER.", "Invalid P-256 SPKI.", ...).
class ProtocolV2Spki {
public:
    static constexpr qsizetype kMaximumDerBytes = 4096;

    static P256PublicKey parseP256(QByteArrayView spki);
    static RsaPublicKey parseRsa2048(QByteArrayView spki);
    // 64 bytes, 0 < r < N, 0 < s <= floor(N / 2).
    static bool isCanonicalRawP256Signature(QByteArrayView signature) noexcept;
    // FormatError "Expected a raw low-S P-256 signature.".
    static P256Signature parseRawLowSP256Signature(QByteArrayView signature);
};
