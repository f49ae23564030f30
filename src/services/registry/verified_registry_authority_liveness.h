#pragma once

#include "runtime/instant.h"

#include <QString>
#include <cstdint>

// The registry's word that the clinic's authority is live right now, as the liveness call's
// decoder accepted it.
struct VerifiedRegistryAuthorityLiveness {
    QString actorDeviceId;
    QString authorityCertificateId;
    std::int64_t authorizationRevision = 0;
    QString clinicId;
    std::int64_t keyEpoch = 0;
    QString registryTenantId;
    QString rosterSha256;
    std::int64_t serverRevision = 0;
    Instant serverTime;
};
