/*
 * Decides whether one manifest text can be accepted under one key, by a chain of checks in which
 * the first failure gives the answer. The text is decoded into a receipt, its claims are compared
 * with the tenant, the key and the clock, and the signature is checked last, over input rebuilt
 * from that receipt. A text with several faults therefore reports only the earliest: a stale
 * manifest with a bad signature is `stale`.
 */
#include "services/dental/dental_module_manifest_verifier.h"

#include "runtime/argument_error.h"
#include "services/dental/dental_identifier.h"
#include "services/dental/dental_module_manifest_codec_v2.h"
#include "services/security/device_signature_verifier.h"

DentalModuleManifestVerifier::DentalModuleManifestVerifier(const DeviceSignatureVerifier& signatures)
    : _signatures(signatures)
{
}

DentalModuleManifestVerification DentalModuleManifestVerifier::verifyCanonical(const QString& text,
                                                                               const QString& expectedTenantNamespace,
                                                                               Instant now,
                                                                               const DentalModuleManifestTrustedKey& key) const
{
    using V = DentalModuleManifestVerification;
    if (!DentalIdentifier::isBounded(expectedTenantNamespace))
        throw ArgumentError(QStringLiteral("expectedPrimaryTenantNamespace"), QStringLiteral("Must be a bounded identifier."));
    const std::optional<DentalModuleManifestReceiptV2> receipt = DentalModuleManifestCodecV2::tryDecode(text);
    if (!receipt)
        return V::malformed;
    const DentalModuleManifestClaimsV2& c = receipt->claims;
    if (c.tenantNamespace != expectedTenantNamespace)
        return V::tenantMismatch;
    if (c.signerDeviceId != key.signerDeviceId)
        return V::signerMismatch;
    if (c.signingKeyId != key.signingKeyId || c.keyGeneration != key.keyGeneration || c.keyEpoch != key.keyEpoch
        || c.authorizationRevision != key.authorizationRevision)
        return V::keyMismatch;
    // Times are compared in microseconds with no tolerance: one microsecond ahead of `now` is
    // already `future`.
    if (c.issuedAt.micros() > now.micros())
        return V::future;
    // The limit is 172,800 s, or 172,800,000,000 microseconds; a manifest of exactly that age
    // still passes.
    if (now.micros() - c.issuedAt.micros() > MaxAgeSeconds * 1'000'000)
        return V::stale;
    QByteArray input;
    try {
        input = DentalModuleManifestCodecV2::signatureInput(*receipt);
    } catch (...) {
        // Any failure to build the input becomes an answer, so callers need no handler for a bad
        // manifest.
        return V::malformed;
    }
    return _signatures.verifyDeviceMessage(input, receipt->signature, key.signingKey) ? V::valid : V::signatureInvalid;
}
