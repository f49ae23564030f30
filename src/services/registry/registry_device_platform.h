#pragma once

#include "services/security/user_presence_algorithm.h"

#include <QString>

// The platform a device enrols as. Only the desktop platform exists: its user-presence key is
// the RSA-2048 RS256 key (Windows Hello, or the TPM-held presence key that stands in for it).
enum class RegistryDevicePlatform { windows };

// "windows".
inline QString registryDevicePlatformWireName(RegistryDevicePlatform) { return QStringLiteral("windows"); }
// The presence scheme the platform's key holder uses (rs256 for windows).
inline UserPresenceAlgorithm registryDevicePlatformPresenceAlgorithm(RegistryDevicePlatform)
{
    return UserPresenceAlgorithm::rs256;
}
