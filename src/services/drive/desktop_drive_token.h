#pragma once

#include "runtime/instant.h"

#include <QString>
#include <optional>

// An access token of Drive's desktop sign-in (GoogleDriveDesktopOAuth): the token, its expiry
// (UTC) and the account's e-mail when known.
struct DesktopDriveToken {
    QString accessToken;
    Instant expiresAt;
    std::optional<QString> email;
};
