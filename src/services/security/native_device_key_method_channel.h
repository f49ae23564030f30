#pragma once

#include "platform/native_method_channel.h"
#include "services/security/device_key_method_channel.h"

class QObject;

// The device-key channel over the messenger the program attached to its main window
// (see NativeMethodChannel). Calls wait for their reply without a time limit: the
// program bounds the user-presence prompt itself.
class NativeDeviceKeyMethodChannel final : public DeviceKeyMethodChannel {
public:
    explicit NativeDeviceKeyMethodChannel(QObject* hostWindow);

    MethodReply invoke(const QString& method, const MethodValue& arguments) override;

private:
    NativeMethodChannel _channel;
};
