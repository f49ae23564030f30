#pragma once

#include "method_call.h"
#include "method_result.h"
#include "platform/native_messenger.h"

#include <QHash>
#include <QObject>
#include <functional>
#include <memory>

// The program's messenger: handlers registered by channel name answer the
// application's calls on the UI thread. Replies travel back as queued calls on this
// object, so they arrive after invokeMethod has returned and are dropped if the
// messenger is destroyed first.
class InProcessMessenger final : public QObject, public NativeMessenger {
    Q_OBJECT
public:
    using Handler = std::function<void(const MethodCall&, std::unique_ptr<MethodResult>)>;

    explicit InProcessMessenger(QObject* parent = nullptr);
    ~InProcessMessenger() override;

    // Replaces the channel's handler; an empty handler removes it.
    void setMethodCallHandler(const QString& channel, Handler handler);
    bool hasHandler(const QString& channel) const;

    // StateError "native_messenger_wrong_thread" when called off the messenger's thread.
    void invokeMethod(const QString& channel, const QString& method, const MethodValue& arguments,
                      ReplyHandler onReply) override;

private:
    QHash<QString, std::shared_ptr<Handler>> _handlers;
};
