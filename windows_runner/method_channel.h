#pragma once

#include "in_process_messenger.h"

#include <QPointer>
#include <QString>

// A named channel on the program's messenger. Destroying it removes its handler, so
// later calls on that name are answered "not implemented" by the messenger.
class MethodChannel {
public:
    MethodChannel(InProcessMessenger* messenger, QString name);
    ~MethodChannel();
    MethodChannel(const MethodChannel&) = delete;
    MethodChannel& operator=(const MethodChannel&) = delete;

    const QString& name() const noexcept { return _name; }
    void setMethodCallHandler(InProcessMessenger::Handler handler);

private:
    QPointer<InProcessMessenger> _messenger;
    QString _name;
};
