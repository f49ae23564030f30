/*
 * Cross-checks a liveness reply against a verified token's authority claim and builds the
 * admission roster when they agree. The checks run from identity to time to device membership, and
 * each failure gives the same empty result, so a caller can't tell which one refused.
 */
#include "services/registry/verified_registry_authority_evidence.h"

#include "services/registry/registry_authority_claim.h"
#include "services/registry/verified_registry_authority_liveness.h"
#include "services/registry/verified_registry_authority_token.h"

std::optional<VerifiedRegistryAuthorityEvidence> VerifiedRegistryAuthorityEvidence::fromVerified(
    const VerifiedRegistryAuthorityLiveness& liveness, const VerifiedRegistryAuthorityToken& token)
{
    if (!token.claim)
        return std::nullopt;
    const RegistryAuthorityClaim& claim = *token.claim;
    // The claim's tenantId is the counterpart of the liveness clinicId; registryTenantId is a
    // separate value and must match too.
    if (claim.tenantId != liveness.clinicId || claim.registryTenantId != liveness.registryTenantId
        || claim.authorityCertificateId != liveness.authorityCertificateId
        || claim.serverRevision != liveness.serverRevision || claim.keyEpoch != liveness.keyEpoch
        || claim.authorizationRevision != liveness.authorizationRevision || claim.rosterSha256 != liveness.rosterSha256)
        return std::nullopt;
    if (claim.subject != token.subject || claim.session != token.sessionId)
        return std::nullopt;
    if (claim.issuedAt < token.issuedAt || claim.validUntil > token.expiresAt)
        return std::nullopt;
    // Both ends are inclusive: a claim valid from 10:00 to 10:05 still accepts a server time of
    // exactly 10:05.
    if (liveness.serverTime < claim.issuedAt || liveness.serverTime > claim.validUntil || claim.devices.isEmpty())
        return std::nullopt;
    bool listed = false;
    for (const RegistryAuthorityDevice& device : claim.devices)
        listed = listed || device.deviceId == liveness.actorDeviceId;
    if (!listed)
        return std::nullopt;
    // The roster is evaluated at the registry's server time, not this device's clock.
    std::optional<SyncAdmissionAuthorityRoster> roster =
        SyncAdmissionAuthorityRoster::fromClaim(claim, claim.tenantId, liveness.serverTime);
    if (!roster)
        return std::nullopt;
    return VerifiedRegistryAuthorityEvidence{std::move(*roster)};
}
