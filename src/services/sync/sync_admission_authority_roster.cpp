/*
 * Turns a registry claim into the peers the roster admits and the floor that is stored for them,
 * both carrying the claim's key epoch and authorization revision. The result is whole or absent:
 * one device without a usable key refuses the claim.
 */
#include "services/sync/sync_admission_authority_roster.h"

#include "services/registry/registry_authority_claim.h"

std::optional<SyncAdmissionAuthorityRoster> SyncAdmissionAuthorityRoster::fromClaim(
    const RegistryAuthorityClaim& claim, const QString& tenantNamespace, Instant serverTime,
    const QHash<QString, QString>& localAliases)
{
    // Both ends of the window count as inside. A namespace with outer whitespace is refused, not
    // trimmed.
    if (claim.devices.isEmpty() || serverTime < claim.issuedAt || claim.validUntil < serverTime
        || tenantNamespace.trimmed().isEmpty() || tenantNamespace.trimmed() != tenantNamespace)
        return std::nullopt;
    QList<SyncAdmissionPeer> peers;
    for (const RegistryAuthorityDevice& d : claim.devices) {
        if (d.signingKey.isEmpty() || d.signingKeyId.isEmpty() || d.keyGeneration < 1)
            return std::nullopt;
        SyncAdmissionPeer p;
        p.deviceId = d.deviceId;
        // An alias passed in wins over the one in the claim, which serves as the fallback.
        p.localDeviceId = localAliases.value(d.deviceId, d.localDeviceId);
        p.signingKeyId = d.signingKeyId;
        p.keyGeneration = d.keyGeneration;
        p.signingKeySpkiDer = d.signingKey;
        p.isAdmin = d.isAdmin;
        p.adminEvidence = d.isAdmin;
        peers.append(std::move(p));
    }
    SyncAdmissionAuthorityRoster r;
    r.peers = std::make_shared<SyncAdmissionRosterPeers>(std::move(peers), claim.keyEpoch, claim.authorizationRevision);
    r.floor.tenantNamespace = tenantNamespace;
    r.floor.licenseId = claim.registryTenantId;
    r.floor.authorityCertificateId = claim.authorityCertificateId;
    r.floor.serverRevision = claim.serverRevision;
    // Division drops the part below a millisecond: an end at 5000999 microseconds is kept as 5000,
    // so validUntil() gives 5000000, never later than the claim's own end.
    r.floor.issuedAtUtcMs = claim.issuedAt.micros() / 1000;
    r.floor.serverTimeUtcMs = serverTime.micros() / 1000;
    r.floor.validUntilUtcMs = claim.validUntil.micros() / 1000;
    r.floor.keyEpochFloor = claim.keyEpoch;
    r.floor.authorizationRevision = claim.authorizationRevision;
    r.floor.rosterDigest = claim.rosterSha256;
    return r;
}
