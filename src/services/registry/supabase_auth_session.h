#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"

#include <QList>
#include <QString>

// One linked sign-in identity of a registry auth user: its provider ("google")
// and the provider's account id (Google's subject).
struct SupabaseAuthIdentity {
    QString provider;
    QString id;
    QString email;
};

struct SupabaseAuthUser {
    QString id;
    QString email;
    bool isAnonymous = false;
    QList<SupabaseAuthIdentity> identities;
};

// A session of the registry's auth service as its token endpoint answers it: the
// access token (a short-lived ES256 token), the refresh token, the expiry, the user
// and, when the sign-in came from Google, Google's own tokens for this client.
// `fromJson` refuses anything out of shape with FormatError "registry_auth_session";
// `toJson` writes the form it reads, for the session storage.
struct SupabaseAuthSession {
    QString accessToken;
    QString refreshToken;
    Instant expiresAt;
    SupabaseAuthUser user;
    QString providerToken;
    QString providerRefreshToken;

    // `now` fills the expiry from "expires_in" when "expires_at" is absent.
    static SupabaseAuthSession fromJson(const JsonObject& json, Instant now);
    JsonObject toJson() const;
};
