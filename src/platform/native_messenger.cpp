#include "platform/native_messenger.h"

#include <QObject>
#include <QVariant>

namespace {
// A dynamic property holding a plain pointer: both sides of the library boundary read
// it without sharing type information (each links its own copy of this code).
constexpr const char* kProperty = "halvyra_native_messenger";
}  // namespace

NativeMessenger* NativeMessenger::of(const QObject* hostWindow)
{
    if (!hostWindow)
        return nullptr;
    const QVariant value = hostWindow->property(kProperty);
    if (value.metaType() != QMetaType::fromType<void*>())
        return nullptr;
    return static_cast<NativeMessenger*>(value.value<void*>());
}

void NativeMessenger::attach(QObject* hostWindow, NativeMessenger* messenger)
{
    if (hostWindow)
        hostWindow->setProperty(kProperty, QVariant::fromValue<void*>(messenger));
}
