#pragma once

#include "runtime/instant.h"

#include <QString>
#include <optional>

// Where the Drive client gets its bearer token: the device's Drive access (consent, the
// registry's Google session or the desktop client's refresh token).
class GoogleDriveAccessProvider {
public:
    struct Credential {
        QString accessToken;
        Instant expiresAtUtc;
    };
    virtual ~GoogleDriveAccessProvider() = default;
    // A usable credential without interaction, or none.
    virtual std::optional<Credential> currentAccessCredential() = 0;
    // Forgets the token when it is still the one held (Drive refused it).
    virtual void clearInvalidAccessToken(const QString& accessToken) = 0;
    // True when a usable token is held afterwards (a new one when forceRefresh).
    virtual bool ensureAccessToken(bool interactive, bool forceRefresh) = 0;
    virtual std::optional<QString> lastError() const = 0;
};
