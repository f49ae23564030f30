/*
 * Carries reply actions from workers to the UI thread: enqueue appends and posts a wake event,
 * whose receiver calls drain. No method holds both locks at once. After close has cleared the
 * target, a later enqueue drops what it queued.
 */
#include "native_reply_queue.h"

#include <QCoreApplication>
#include <QObject>

NativeReplyQueue::NativeReplyQueue(QObject* wakeTarget, QEvent::Type wakeEvent)
    : _wakeTarget(wakeTarget), _wakeEvent(wakeEvent)
{
}

void NativeReplyQueue::enqueue(Action action)
{
    {
        std::lock_guard lock(_replyMutex);
        _pending.push_back(std::move(action));
    }
    if (postWakeUp())
        return;
    std::vector<Action> dropped;
    {
        std::lock_guard lock(_replyMutex);
        dropped.swap(_pending);
    }
    // Destroyed here, outside the lock, without running.
}

bool NativeReplyQueue::postWakeUp()
{
    // Held across postEvent, so close cannot return while a worker still uses the pointer.
    std::lock_guard lock(_targetMutex);
    if (!_wakeTarget)
        return false;
    QCoreApplication::postEvent(_wakeTarget, new QEvent(_wakeEvent));
    return true;
}

int NativeReplyQueue::drain()
{
    std::vector<Action> actions;
    {
        std::lock_guard lock(_replyMutex);
        actions.swap(_pending);
    }
    // Run from a local list, so an action may enqueue again without deadlock; its addition waits
    // for the next drain.
    for (auto& action : actions) {
        if (action)
            action();
    }
    return int(actions.size());
}

void NativeReplyQueue::close()
{
    {
        std::lock_guard lock(_targetMutex);
        _wakeTarget = nullptr;
    }
    std::vector<Action> dropped;
    {
        std::lock_guard lock(_replyMutex);
        dropped.swap(_pending);
    }
}

int NativeReplyQueue::pendingCount() const
{
    std::lock_guard lock(_replyMutex);
    return int(_pending.size());
}
