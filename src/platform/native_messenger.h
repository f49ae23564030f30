#pragma once

#include "platform/method_reply.h"
#include "platform/method_value.h"

#include <QString>
#include <functional>

class QObject;

// The in-process messenger between the application and the program that hosts it: the
// application calls a method on a named channel with a value (usually a map of plain
// values and byte arrays) and later receives one reply. The program owns the messenger
// and answers the channels it registers ("tessaro/security/device_keys/v2",
// "halvyra/ocr"); a channel without a handler is answered "not implemented".
//
// Calls are made on the thread the messenger lives on (the UI thread); every reply is
// delivered there too, always after invokeMethod has returned (never re-entrantly). A
// call whose handler never answers (its channel was closed meanwhile) gets no reply.
//
// The interface has only virtual functions and crosses the boundary between the
// program and the application library as a plain pointer: the program attaches it to
// its main window, and the application's entry reads it back from there.
class NativeMessenger {
public:
    using ReplyHandler = std::function<void(const MethodReply&)>;

    virtual ~NativeMessenger() = default;
    virtual void invokeMethod(const QString& channel, const QString& method, const MethodValue& arguments,
                              ReplyHandler onReply) = 0;

    // The window's messenger, or null when the program attached none.
    static NativeMessenger* of(const QObject* hostWindow);
    static void attach(QObject* hostWindow, NativeMessenger* messenger);
};
