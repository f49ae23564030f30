#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"

#include <QByteArray>
#include <QString>

// What RegistryAccessTokenVerifier vouches for: a registry access token signed with
// a published ES256 key, for the expected subject, inside its time window. The
// authority claim is the payload's "hv_registry_authority_v1" member when present:
// its object and its exact source bytes (covered by the token's signature).
struct VerifiedRegistryAuthorityToken {
    QString subject;
    QString sessionId;
    Instant issuedAt;
    Instant expiresAt;
    JsonObject authorityClaim;     // empty without the member
    QByteArray rawAuthorityClaim;  // empty without the member
};
