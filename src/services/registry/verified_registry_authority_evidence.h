#pragma once

#include "services/sync/sync_admission_authority_roster.h"

#include <optional>

struct VerifiedRegistryAuthorityLiveness;
struct VerifiedRegistryAuthorityToken;

// What the admission roster may adopt from one refresh: the roster that a verified access token's
// authority claim lists, accepted only when the registry's liveness states the same authority
// (clinic, registry tenant, certificate, server revision, key epoch, authorization revision and
// roster digest), the claim names the token's own subject and session, its window lies inside the
// token's and holds the liveness server time, and the asking device is one of the listed devices.
// The roster's tenant namespace is the claim's clinic.
struct VerifiedRegistryAuthorityEvidence {
    SyncAdmissionAuthorityRoster roster;

    static std::optional<VerifiedRegistryAuthorityEvidence> fromVerified(const VerifiedRegistryAuthorityLiveness& liveness,
                                                                         const VerifiedRegistryAuthorityToken& token);
};
