#pragma once

#include "runtime/instant.h"

#include <QString>
#include <cstdint>

// A validated registry sign-in: the registry access token's expiry (in the future),
// the Google account it is bound to, and Google's tokens for Drive (the access token
// only when the Drive app-data scope was granted). `oauthCredentialGeneration`
// counts the Google credentials this coordinator obtained; a new one is a new number.
struct RegistrySignInResult {
    Instant expiresAtUtc;
    QString googleDisplayEmail;
    QString providerAccessToken;
    QString authUserId;
    QString googleIssuer;
    QString googleSubject;
    std::int64_t oauthCredentialGeneration = 0;
    QString providerRefreshToken;
};
