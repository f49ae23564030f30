#pragma once

#include "services/registry/verified_registry_authority_token.h"

#include <QString>
#include <memory>

class Clock;
class RegistryJwksClient;

// Checks a registry access token (compact JWS) before anything trusts it:
//  - header: "alg" exactly "ES256" (never "none" or another algorithm), a
//    non-empty "kid" the published key set holds;
//  - signature: 64 bytes r ‖ s over the first two parts, verified on P-256;
//  - payload (bounded, strict JSON, at most 12,288 bytes): "sub" equal to the
//    expected subject, "session_id" a lower-case UUID, integer "iat" and "exp" with
//    0 < exp - iat <= 300 s; now (injected clock) not before iat - 120 s and before exp;
//    an authority claim, when present, of RegistryAuthorityClaim's shape.
// Refusals are RegistryAccessTokenInvalid with a "registry_access_token_..." code;
// a key set that cannot be had is RegistryAccessTokenUnavailable.
class RegistryAccessTokenVerifier {
public:
    static constexpr std::int64_t MaxLifetimeSeconds = 300;
    static constexpr std::int64_t SkewSeconds = 120;

    RegistryAccessTokenVerifier(std::shared_ptr<RegistryJwksClient> keys, const Clock& clock);

    VerifiedRegistryAuthorityToken verifySnapshot(const QString& token, const QString& expectedSubject) const;

private:
    std::shared_ptr<RegistryJwksClient> _keys;
    const Clock& _clock;
};
