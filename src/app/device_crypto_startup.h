#pragma once

#include "services/security/device_crypto_capabilities.h"

class DeviceKeyGateway;
class SerializedSecureStorage;

// The device-crypto step of start-up: proves that the device's proof secret exists (creating it
// once), that secure storage answers (one read of the start-up preflight key), and that the key
// gateway is hardware-backed with an RS256 presence key. DeviceCryptoUnavailable passes through
// with its reason; any other failure becomes DeviceCryptoUnavailable
// "Secure device state is unavailable.".
class DeviceCryptoStartup {
public:
    static const char* const kPreflightKey;  // "tessaro.crypto.epoch.v2.startup-preflight"

    static DeviceCryptoCapabilities initializeDeviceCryptoForStartup(DeviceKeyGateway& gateway,
                                                                     const SerializedSecureStorage& storage);
    // What start-up goes on with when device crypto is unavailable: not supported, not
    // hardware-backed, user presence es256.
    static DeviceCryptoCapabilities degraded();
};
