/*
 * Forwards device-key calls to the native channel of the host window; a call that comes back
 * without a reply value is answered as not implemented.
 */
#include "services/security/native_device_key_method_channel.h"

NativeDeviceKeyMethodChannel::NativeDeviceKeyMethodChannel(QObject* hostWindow)
    : _channel(hostWindow, QString::fromLatin1(kChannelName))
{
}

MethodReply NativeDeviceKeyMethodChannel::invoke(const QString& method, const MethodValue& arguments)
{
    return _channel.invoke(method, arguments).value_or(MethodReply::notImplemented());
}
