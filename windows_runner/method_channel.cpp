/*
 * Registers a handler under the channel's name and clears it on destruction, skipping both once
 * the QPointer shows the messenger deleted.
 */
#include "method_channel.h"

MethodChannel::MethodChannel(InProcessMessenger* messenger, QString name)
    : _messenger(messenger), _name(std::move(name))
{
}

MethodChannel::~MethodChannel()
{
    if (_messenger)
        _messenger->setMethodCallHandler(_name, nullptr);
}

void MethodChannel::setMethodCallHandler(InProcessMessenger::Handler handler)
{
    if (_messenger)
        _messenger->setMethodCallHandler(_name, std::move(handler));
}
