#pragma once

#include "services/security/device_key_custody.h"

#include <memory>

class ResilientDeviceKeyGateway;

// Tells the settings screens who holds the device keys, and lets the registry client
// release that choice before a re-enrollment, without either holding the gateway.
// Start-up registers the gateway it built once (registerGateway); a second
// registration is ignored until the first is withdrawn (unregisterGateway, when the
// program that built it ends). Neither operation ever fails; failures are logged with
// their type name only.
class DeviceKeyCustodyReport {
public:
    static void registerGateway(std::shared_ptr<ResilientDeviceKeyGateway> gateway);
    // Withdraws the registration when it is this gateway's.
    static void unregisterGateway(const ResilientDeviceKeyGateway* gateway);
    static DeviceKeyCustody read();
    static void releaseCustodyForReenrollment();
};
