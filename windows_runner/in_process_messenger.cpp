#include "in_process_messenger.h"

#include "runtime/debug_log.h"
#include "runtime/state_error.h"

#include <QPointer>
#include <QThread>

InProcessMessenger::InProcessMessenger(QObject* parent) : QObject(parent) {}

InProcessMessenger::~InProcessMessenger() = default;

void InProcessMessenger::setMethodCallHandler(const QString& channel, Handler handler)
{
    if (handler)
        _handlers.insert(channel, std::make_shared<Handler>(std::move(handler)));
    else
        _handlers.remove(channel);
}

bool InProcessMessenger::hasHandler(const QString& channel) const
{
    return _handlers.contains(channel);
}

void InProcessMessenger::invokeMethod(const QString& channel, const QString& method, const MethodValue& arguments,
                                      ReplyHandler onReply)
{
    if (QThread::currentThread() != thread())
        throw StateError(QStringLiteral("native_messenger_wrong_thread"));
    QPointer<InProcessMessenger> guard(this);
    auto sink = [guard, onReply = std::move(onReply)](MethodReply reply) {
        if (!guard || !onReply)
            return;
        QMetaObject::invokeMethod(
            guard.data(), [onReply, reply = std::move(reply)] { onReply(reply); }, Qt::QueuedConnection);
    };
    auto result = std::make_unique<MethodResult>(std::move(sink));
    // The handler is held by a shared copy: it may replace or remove itself while it runs.
    const std::shared_ptr<Handler> handler = _handlers.value(channel);
    if (!handler) {
        result->notImplemented();
        return;
    }
    try {
        (*handler)(MethodCall{method, arguments}, std::move(result));
    } catch (const std::exception& e) {
        // Handlers answer their own failures; one that throws anyway must not take the
        // program down. Its call stays unanswered.
        DebugLog::print(u"[NativeMessenger]", QStringLiteral("handler of a channel threw (%1)").arg(QString::fromUtf8(typeid(e).name())));
    }
}
