#pragma once

#include <QString>

// This installation's identity: a random version-4 UUID and the name under which the
// platform's user-presence credential of this installation is kept
// ("tessaro.v2.presence." followed by 43 base64url characters).
struct DeviceInstallationIdentityRecord {
    QString installationId;
    QString windowsPresenceCredentialName;
};
