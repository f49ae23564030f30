#pragma once

#include "services/security/device_key_method_channel.h"

#include <QPointer>

class QObject;

// The device-key channel over the messenger the program attached to its main window
// (NativeMessenger::of). The messenger is used on the window's thread: a call made
// there waits for the reply in a local event loop (the program answers through posted
// events); a call from another thread is handed to the window's thread and waits for
// the reply there. Without a window or messenger, or when the window goes away before
// the reply came, every call is answered "not implemented".
class NativeDeviceKeyMethodChannel final : public DeviceKeyMethodChannel {
public:
    explicit NativeDeviceKeyMethodChannel(QObject* hostWindow);

    MethodReply invoke(const QString& method, const MethodValue& arguments) override;

private:
    QPointer<QObject> _host;
};
