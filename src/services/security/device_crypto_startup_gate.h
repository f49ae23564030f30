#pragma once

#include "services/security/device_crypto_capabilities.h"

class DeviceKeyGateway;

// Decides at start-up whether this device's keys are fit for use: supported,
// hardware-backed, with a user-presence key of the required scheme and a key
// generation of at least 1. Every refusal is DeviceCryptoUnavailable with a fixed
// sentence (or the key holder's own reason). Keys held in software never pass.
class DeviceCryptoStartupGate {
public:
    static const DeviceCryptoStartupGate& instance();

    DeviceCryptoCapabilities requireSupported(DeviceKeyGateway& gateway, UserPresenceAlgorithm required) const;
};
