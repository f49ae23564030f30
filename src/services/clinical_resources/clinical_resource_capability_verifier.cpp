/*
 * Decides whether an encoded receipt can be believed, and which key it must be checked against.
 * The trust functions pick a key from the roster or, when the roster has no peers, from the local
 * trust; verifyCanonical then holds the receipt to that key. Each refusal is an empty result
 * without a reason.
 */
#include "services/clinical_resources/clinical_resource_capability_verifier.h"

#include "services/clinical_resources/clinical_resource_capability_codec.h"
#include "services/clinical_resources/clinical_resource_capability_local_trust.h"
#include "services/security/pointy_castle_device_signature_verifier.h"

// Only a reference is kept, so the signature verifier must outlive this object.
ClinicalResourceCapabilityVerifier::ClinicalResourceCapabilityVerifier(const DeviceSignatureVerifier& signatures)
    : _signatures(signatures)
{
}

ClinicalResourceCapabilityVerifier::ClinicalResourceCapabilityVerifier()
    : _signatures(PointyCastleDeviceSignatureVerifier::instance())
{
}

std::optional<ClinicalResourceCapabilityReceipt> ClinicalResourceCapabilityVerifier::verifyCanonical(
    const QSet<QString>& acceptedTenantNamespaces, const QString& encoded, const QString& expectedDeviceId,
    const QString& expectedTenantNamespace, Instant now, const ClinicalResourceCapabilityTrustedKey& key) const
{
    const auto receipt = ClinicalResourceCapabilityCodec::tryDecode(encoded, expectedDeviceId, expectedTenantNamespace);
    if (!receipt)
        return std::nullopt;
    // The signature proves only possession of a key; these comparisons tie the receipt to this
    // device, key generation and epoch. The revision is compared only when the trusted key names
    // one.
    if (!acceptedTenantNamespaces.contains(receipt->tenantNamespace) || receipt->deviceId != key.deviceId
        || receipt->signingKeyId != key.keyId || receipt->keyGeneration != key.keyGeneration
        || receipt->keyEpoch != key.keyEpoch
        || (key.authorizationRevision && receipt->authorizationRevision != *key.authorizationRevision))
        return std::nullopt;
    // An age of exactly 172,800,000,000 microseconds still passes; one microsecond more does not.
    if (receipt->publishedAt > now || now.micros() - receipt->publishedAt.micros() > MaxAgeSeconds * 1'000'000)
        return std::nullopt;
    if (!_signatures.verifyDeviceMessage(ClinicalResourceCapabilityCodec::signatureInput(*receipt), receipt->signature,
                                         key.publicKey))
        return std::nullopt;
    return receipt;
}

std::optional<ClinicalResourceCapabilityTrustedKey> ClinicalResourceCapabilityTrust::trustedKeyFromRoster(
    const ClinicalResourceCapabilityRosterView& roster, const QString& deviceId)
{
    if (roster.peerCount() < 1 || !roster.admits(deviceId))
        return std::nullopt;
    const auto peer = roster.peer(deviceId);
    if (!peer || !peer->signingKeyId || peer->signingPublicKey.isEmpty() || peer->keyGeneration < 1
        || roster.keyEpoch() < 1)
        return std::nullopt;
    // A roster revision below 1 becomes "any revision" instead of a number to match.
    std::optional<std::int64_t> revision;
    if (roster.authorizationRevision() >= 1)
        revision = roster.authorizationRevision();
    return ClinicalResourceCapabilityTrustedKey{peer->deviceId, *peer->signingKeyId, peer->keyGeneration,
                                                peer->signingPublicKey, roster.keyEpoch(), revision};
}

std::optional<ClinicalResourceCapabilityTrustedKey> ClinicalResourceCapabilityTrust::trustedCapabilityKey(
    const ClinicalResourceCapabilityRosterView& roster, const QString& deviceId,
    const ClinicalResourceCapabilityLocalTrust& localTrust)
{
    if (auto key = trustedKeyFromRoster(roster, deviceId))
        return key;
    // Once the roster has peers, its refusal is final: falling back to the local trust here would
    // bring back a device the roster does not admit.
    if (roster.peerCount() > 0)
        return std::nullopt;
    return localTrust.forDevice(deviceId);
}
