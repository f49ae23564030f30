#pragma once

#include <QString>
#include <cstdint>

// The counters and times of one registry-verified admission authority snapshot, as the floor
// table keeps them per (tenant namespace, registry tenant id, authority certificate id). Times
// are UTC milliseconds.
struct SyncAdmissionAuthorityFloor {
    QString tenantNamespace;
    QString licenseId;
    QString authorityCertificateId;
    std::int64_t serverRevision = 0;
    std::int64_t issuedAtUtcMs = 0;
    std::int64_t serverTimeUtcMs = 0;
    std::int64_t validUntilUtcMs = 0;
    std::int64_t keyEpochFloor = 0;
    std::int64_t authorizationRevision = 0;
    QString rosterDigest;
    bool terminalStale = false;

    bool sameKey(const SyncAdmissionAuthorityFloor& o) const
    {
        return tenantNamespace == o.tenantNamespace && licenseId == o.licenseId
               && authorityCertificateId == o.authorityCertificateId;
    }

    // Whether `candidate` may replace `stored`: at least as new in every counter and time and, at
    // an equal server revision, the same digest, key epoch floor and authorization revision (the
    // registry never issues two rosters under one revision). A floor marked terminally stale is
    // passed only by a newer server revision.
    static bool mayReplace(const SyncAdmissionAuthorityFloor& stored, const SyncAdmissionAuthorityFloor& candidate)
    {
        if (candidate.serverRevision < stored.serverRevision || candidate.issuedAtUtcMs < stored.issuedAtUtcMs
            || candidate.serverTimeUtcMs < stored.serverTimeUtcMs || candidate.validUntilUtcMs < stored.validUntilUtcMs
            || candidate.keyEpochFloor < stored.keyEpochFloor
            || candidate.authorizationRevision < stored.authorizationRevision)
            return false;
        if (candidate.serverRevision == stored.serverRevision)
            return !stored.terminalStale && candidate.rosterDigest == stored.rosterDigest
                   && candidate.keyEpochFloor == stored.keyEpochFloor
                   && candidate.authorizationRevision == stored.authorizationRevision;
        return true;
    }
};
