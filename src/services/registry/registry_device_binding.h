#pragma once

#include <QString>

// This installation bound to its registry device (the pending id enrollment gave,
// which stays the device's id once it is approved).
struct RegistryDeviceBinding {
    QString installationId;
    QString deviceId;

    bool operator==(const RegistryDeviceBinding&) const = default;
};
