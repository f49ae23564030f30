#pragma once

#include "runtime/secure_buffer.h"

#include <QString>

// What signs this device's registry calls: its registry device id (a canonical
// lower-case UUID) and its device secret (43 unpadded base64url characters, the
// text of the installation's device proof secret). The secret is wiped with the
// credential and is never logged.
struct RegistryDeviceCredential {
    QString deviceId;
    SecureBuffer deviceSecret;

    QString deviceSecretText() const { return QString::fromLatin1(deviceSecret.view()); }
};
