#pragma once

#include "services/security/device_installation_identity_record.h"

// The installation identity, created once and then kept.
class DeviceInstallationIdentity {
public:
    virtual ~DeviceInstallationIdentity() = default;
    // DeviceInstallationIdentityUnavailable on any failure.
    virtual DeviceInstallationIdentityRecord getOrCreate() = 0;
};
