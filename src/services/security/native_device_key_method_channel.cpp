#include "services/security/native_device_key_method_channel.h"

#include "platform/native_messenger.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace {

struct PendingReply {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<MethodReply> reply;
    bool abandoned = false;  // the window went away first

    void complete(std::optional<MethodReply> r)
    {
        {
            std::lock_guard lock(mutex);
            if (reply || abandoned)
                return;
            if (r)
                reply = std::move(r);
            else
                abandoned = true;
        }
        arrived.notify_all();
    }
};

}  // namespace

NativeDeviceKeyMethodChannel::NativeDeviceKeyMethodChannel(QObject* hostWindow) : _host(hostWindow) {}

MethodReply NativeDeviceKeyMethodChannel::invoke(const QString& method, const MethodValue& arguments)
{
    QObject* host = _host.data();
    if (!host || !NativeMessenger::of(host))
        return MethodReply::notImplemented();
    const QString channel = QString::fromLatin1(kChannelName);
    auto pending = std::make_shared<PendingReply>();

    if (QThread::currentThread() == host->thread()) {
        QEventLoop loop;
        QObject::connect(host, &QObject::destroyed, &loop, [&loop, pending] {
            pending->complete(std::nullopt);
            loop.quit();
        });
        QPointer<QEventLoop> loopGuard(&loop);
        NativeMessenger::of(host)->invokeMethod(channel, method, arguments, [pending, loopGuard](const MethodReply& r) {
            pending->complete(r);
            if (loopGuard)
                loopGuard->quit();
        });
        // Replies are always delivered after invokeMethod returned, so the loop runs first.
        if (!pending->reply && !pending->abandoned)
            loop.exec(QEventLoop::ExcludeUserInputEvents);
    } else {
        QPointer<QObject> guard(host);
        const QMetaObject::Connection watch = QObject::connect(
            host, &QObject::destroyed, host, [pending] { pending->complete(std::nullopt); }, Qt::DirectConnection);
        const bool queued = QMetaObject::invokeMethod(
            host,
            [guard, channel, method, arguments, pending] {
                NativeMessenger* messenger = guard ? NativeMessenger::of(guard.data()) : nullptr;
                if (!messenger) {
                    pending->complete(std::nullopt);
                    return;
                }
                messenger->invokeMethod(channel, method, arguments,
                                        [pending](const MethodReply& r) { pending->complete(r); });
            },
            Qt::QueuedConnection);
        if (queued) {
            std::unique_lock lock(pending->mutex);
            pending->arrived.wait(lock, [&] { return pending->reply.has_value() || pending->abandoned; });
        }
        QObject::disconnect(watch);
    }
    std::lock_guard lock(pending->mutex);
    return pending->reply ? *pending->reply : MethodReply::notImplemented();
}
