#pragma once

#include <QFuture>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include "runtime/state_error.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <functional>
#include <optional>
#include <type_traits>

// The application's one continuation style: services are synchronous, so the UI thread hands a
// service call to the thread pool with `run` and gets its outcome back on the UI thread, through
// the context object's event loop (never when the context is gone). A sequence of service calls
// (the start-up) runs as one task and reaches back to the UI thread for its UI steps with
// `onContextThread`, which the task waits for: the UI thread itself never waits.
namespace UiTask {

template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
    bool ok() const { return !failure; }
};

template <>
struct Outcome<void> {
    std::exception_ptr failure;
    bool ok() const { return !failure; }
};

template <typename Work>
auto capture(Work&& work)
{
    using T = std::invoke_result_t<Work>;
    Outcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>)
            work();
        else
            outcome.value.emplace(work());
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    return outcome;
}

// An object that lasts as long as the thread that first asks for it.
inline QObject* anchorOfThisThread()
{
    thread_local QObject anchor;
    return &anchor;
}

// Runs `work` on the thread pool; `done` receives its outcome on `context`'s thread.
//
// The outcome is posted to an object that outlives the context (its thread's anchor) and the
// context is looked at only there, on its own thread: a worker that found the context alive
// and then posted to it could otherwise reach it just after the UI thread deleted it (a screen
// closed while its read was finishing).
template <typename Work, typename Done>
void run(QObject* context, Work work, Done done)
{
    using T = std::invoke_result_t<Work>;
    QPointer<QObject> guard(context);
    QObject* receiver = context && context->thread() == QThread::currentThread() ? anchorOfThisThread() : context;
    (void)QtConcurrent::run([work = std::move(work), done = std::move(done), guard, receiver]() mutable {
        Outcome<T> outcome = capture(work);
        if (!guard)
            return;
        QMetaObject::invokeMethod(
            receiver,
            [done = std::move(done), outcome = std::move(outcome), guard]() mutable {
                if (guard)
                    done(std::move(outcome));
            },
            Qt::QueuedConnection);
    });
}

// Set when the application is closing: a task waiting for the UI thread gives up then.
inline std::atomic<bool>& closing()
{
    static std::atomic<bool> flag{false};
    return flag;
}

// From a task: runs `step` on `context`'s thread and waits for it; its failure is rethrown here.
// On `context`'s own thread it runs at once; a null context does nothing. A context deleted
// before the step ran fails the wait (std::future_error); so does the application closing
// (StateError "application_closing"), so that the task never holds up the exit.
inline void onContextThread(QObject* context, const std::function<void()>& step)
{
    if (!context)
        return;
    if (QThread::currentThread() == context->thread()) {
        step();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    QMetaObject::invokeMethod(
        context,
        [step, done] {
            try {
                step();
                done->set_value();
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        },
        Qt::QueuedConnection);
    while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (closing())
            throw StateError(QStringLiteral("application_closing"));
    }
    finished.get();
}

}  // namespace UiTask
