#pragma once

#include "platform/method_reply.h"
#include "platform/method_value.h"

#include <QPointer>
#include <QString>
#include <chrono>
#include <optional>

class QObject;

// A method channel over the messenger the program attached to its main window
// (NativeMessenger::of): one call, one reply, synchronous. A call made on the window's
// thread waits for the reply in a local event loop (the program answers through posted
// events); a call from another thread is handed to the window's thread and waits for
// the reply there. Without a window or messenger, or when the window goes away before
// the reply came, the call is answered "not implemented".
class NativeMethodChannel {
public:
    NativeMethodChannel(QObject* hostWindow, QString channel);

    const QString& name() const noexcept { return _channel; }
    // The reply, or nullopt when none came within the timeout (a later reply is dropped).
    std::optional<MethodReply> invoke(const QString& method, const MethodValue& arguments,
                                      std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

private:
    QPointer<QObject> _host;
    QString _channel;
};
