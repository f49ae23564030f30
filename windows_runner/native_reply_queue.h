#pragma once

#include <QEvent>
#include <functional>
#include <mutex>
#include <vector>

class QObject;

// The pending replies of one native channel. Workers finish their operation, queue a
// reply action (a callable that sends exactly one answer through the call's method
// result) and wake the main window with the channel's own event; the main window's
// event handler drains the queue on the UI thread, where the actions run oldest first.
//
// Two locks: the reply lock guards only the pending list and is never held while
// posting or while an action runs; the target lock guards the main window pointer, so
// that a worker never posts to a window that is going away (the channel detaches the
// window on the UI thread before either is destroyed). When the wake-up cannot be
// posted, every pending action is destroyed unrun: those calls are never answered.
class NativeReplyQueue {
public:
    using Action = std::function<void()>;

    // The wake-up events, as the window messages WM_APP + 0x2C1 / + 0x2C2.
    static constexpr QEvent::Type kDeviceKeyWakeEvent = QEvent::Type(0x82C1);
    static constexpr QEvent::Type kOcrWakeEvent = QEvent::Type(0x82C2);

    NativeReplyQueue(QObject* wakeTarget, QEvent::Type wakeEvent);
    NativeReplyQueue(const NativeReplyQueue&) = delete;
    NativeReplyQueue& operator=(const NativeReplyQueue&) = delete;

    // Worker side: append, then post the wake-up outside the reply lock.
    void enqueue(Action action);
    // UI thread: run everything queued so far, in order. Answers how many ran.
    int drain();
    // UI thread, when the channel closes: no more wake-ups; pending actions are dropped.
    void close();
    int pendingCount() const;

private:
    bool postWakeUp();

    mutable std::mutex _replyMutex;
    std::vector<Action> _pending;
    std::mutex _targetMutex;
    QObject* _wakeTarget;
    QEvent::Type _wakeEvent;
};
