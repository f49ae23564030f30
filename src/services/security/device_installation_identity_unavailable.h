#pragma once

#include "runtime/halvyra_error.h"

// The installation identity record cannot be read, created or decoded. Carries nothing.
class DeviceInstallationIdentityUnavailable : public HalvyraError {
public:
    DeviceInstallationIdentityUnavailable() : HalvyraError(QStringLiteral("DeviceInstallationIdentityUnavailable")) {}
    const char* typeName() const noexcept override { return "DeviceInstallationIdentityUnavailable"; }
};
