#pragma once

#include "platform/method_reply.h"
#include "platform/method_value.h"

#include <QString>

// The application's end of the device-key method channel
// ("tessaro/security/device_keys/v2"): one call, one reply. Synchronous; the reply is
// returned as the program sent it (success, error or not implemented).
class DeviceKeyMethodChannel {
public:
    static constexpr const char* kChannelName = "tessaro/security/device_keys/v2";

    virtual ~DeviceKeyMethodChannel() = default;
    virtual MethodReply invoke(const QString& method, const MethodValue& arguments) = 0;
};
