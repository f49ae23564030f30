/*
 * Makes an asynchronous messenger call look synchronous. The caller and the callbacks share one
 * PendingReply, which records a reply, a lost window or an expired wait. On the window's thread
 * invoke spins a local event loop until one of these is recorded; on another thread it posts the
 * call to the window and sleeps on the condition variable.
 */
#include "platform/native_method_channel.h"

#include "platform/native_messenger.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

struct PendingReply {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<MethodReply> reply;
    bool abandoned = false;  // the window went away first
    bool expired = false;    // the caller stopped waiting

    void complete(std::optional<MethodReply> r)
    {
        {
            std::lock_guard lock(mutex);
            // The first outcome stands: a reply after expiry, or the window's destruction after a
            // reply, changes nothing.
            if (reply || abandoned || expired)
                return;
            if (r)
                reply = std::move(r);
            else
                abandoned = true;
        }
        arrived.notify_all();
    }
    bool settled() const { return reply.has_value() || abandoned || expired; }
};

}  // namespace

NativeMethodChannel::NativeMethodChannel(QObject* hostWindow, QString channel)
    : _host(hostWindow), _channel(std::move(channel))
{
}

std::optional<MethodReply> NativeMethodChannel::invoke(const QString& method, const MethodValue& arguments,
                                                       std::optional<std::chrono::milliseconds> timeout) const
{
    QObject* host = _host.data();
    if (!host || !NativeMessenger::of(host))
        return MethodReply::notImplemented();
    // The posted call may run after a timeout has ended invoke, so it holds copies and never
    // touches this object.
    const QString channel = _channel;
    auto pending = std::make_shared<PendingReply>();

    if (QThread::currentThread() == host->thread()) {
        QEventLoop loop;
        QObject::connect(host, &QObject::destroyed, &loop, [&loop, pending] {
            pending->complete(std::nullopt);
            loop.quit();
        });
        QTimer timer;
        if (timeout) {
            timer.setSingleShot(true);
            QObject::connect(&timer, &QTimer::timeout, &loop, [&loop, pending] {
                {
                    std::lock_guard lock(pending->mutex);
                    if (!pending->settled())
                        pending->expired = true;
                }
                loop.quit();
            });
            timer.start(*timeout);
        }
        // The messenger may keep the reply handler longer than this call lasts. After a timeout
        // the guard reads null, and the shared PendingReply is still valid to write to.
        QPointer<QEventLoop> loopGuard(&loop);
        NativeMessenger::of(host)->invokeMethod(channel, method, arguments, [pending, loopGuard](const MethodReply& r) {
            pending->complete(r);
            if (loopGuard)
                loopGuard->quit();
        });
        // Replies are always delivered after invokeMethod returned, so the loop runs first.
        if (!pending->settled())
            loop.exec(QEventLoop::ExcludeUserInputEvents);
    } else {
        QPointer<QObject> guard(host);
        // Destroying the window also discards the call posted to it, so this direct connection is
        // what then wakes the waiting thread.
        const QMetaObject::Connection watch = QObject::connect(
            host, &QObject::destroyed, host, [pending] { pending->complete(std::nullopt); }, Qt::DirectConnection);
        const bool queued = QMetaObject::invokeMethod(
            host,
            [guard, channel, method, arguments, pending] {
                // Looked up again here, because the window or its messenger may have gone while
                // the call was queued.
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
            if (timeout) {
                // False means still unsettled at the deadline. The lock is held again here, so no
                // reply can slip in before expired is set.
                if (!pending->arrived.wait_for(lock, *timeout, [&] { return pending->settled(); }))
                    pending->expired = true;
            } else {
                pending->arrived.wait(lock, [&] { return pending->settled(); });
            }
        }
        QObject::disconnect(watch);
    }
    std::lock_guard lock(pending->mutex);
    if (pending->reply)
        return *pending->reply;
    if (pending->expired)
        return std::nullopt;
    return MethodReply::notImplemented();
}
