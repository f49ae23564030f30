#pragma once

#include "services/security/device_key_custody.h"

#include <memory>

class ResilientDeviceKeyGateway;

// Tells the settings screens who holds the device keys, and lets the registry client
// release that choice before a re-enrollment, without either holding the gateway.
// Start-up registers the gateway it built once (registerGateway); a second
// registration is ignored. Neither operation ever fails; failures are logged with
// their type name only.
class DeviceKeyCustodyReport {
public:
    static void registerGateway(std::shared_ptr<ResilientDeviceKeyGateway> gateway);
    static DeviceKeyCustody read();
    static void releaseCustodyForReenrollment();
};
