#pragma once

#include "runtime/instant.h"

#include <QString>
#include <optional>

// Drive access as the settings screen's Drive card and the sync diagnostics show it.
struct GoogleDriveAuthStatus {
    bool connected = false;
    bool supported = true;
    bool configured = false;  // the registry's Google sign-in is available
    std::optional<QString> accountEmail;
    std::optional<Instant> expiresAt;
    QString message;
};
