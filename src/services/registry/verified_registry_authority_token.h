#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "services/registry/registry_authority_claim.h"

#include <QByteArray>
#include <QString>
#include <optional>

// What RegistryAccessTokenVerifier vouches for: a registry access token signed with
// a published ES256 key, for the expected subject, inside its time window. The
// authority claim is the payload's "hv_registry_authority_v1" member when present:
// its object, its exact source bytes (covered by the token's signature) and its
// typed reading (a token whose claim is out of shape is refused).
struct VerifiedRegistryAuthorityToken {
    QString subject;
    QString sessionId;
    Instant issuedAt;
    Instant expiresAt;
    JsonObject authorityClaim;     // empty without the member
    QByteArray rawAuthorityClaim;  // empty without the member
    std::optional<RegistryAuthorityClaim> claim;
};
