/*
 * Queues recompositions of the dental runtime and runs them one at a time through posted calls. A
 * rebuild clears the runtime at once on the caller's thread, then appends a step stamped with the
 * resulting generation. At most one posted call is outstanding, and each finished step posts the
 * call for its successor. Queue and flag are shared between threads under one mutex, which is not
 * held while a step composes.
 */
#include "services/dental/dental_runtime_rebuilder.h"

#include "services/dental/dental_repository_runtime.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <deque>
#include <mutex>

struct DentalRuntimeRebuilder::Tail : std::enable_shared_from_this<Tail> {
    struct Step {
        quint64 generation = 0;
        std::shared_ptr<std::promise<void>> done;
    };

    // Held by reference, so the runtime must outlive the tail and its steps.
    DentalRepositoryRuntime& runtime;
    std::function<void()> resetC18WriterAuthority;
    std::function<void()> compose;
    QPointer<QObject> context;
    mutable std::mutex mutex;
    std::deque<Step> steps;
    // True from the posting of a call until the queue is found empty; it keeps a second rebuild
    // from posting a parallel call.
    bool scheduled = false;

    Tail(DentalRepositoryRuntime& r, std::function<void()> reset, std::function<void()> c, QObject* ctx)
        : runtime(r), resetC18WriterAuthority(std::move(reset)), compose(std::move(c)), context(ctx)
    {
    }

    // Under the mutex: posts the next step to the event loop.
    void scheduleLocked()
    {
        scheduled = true;
        // Weak, so a call still in the event loop does not keep the tail alive and does nothing
        // once the tail is gone.
        const std::weak_ptr<Tail> self = weak_from_this();
        QObject* target = context ? context.data() : QCoreApplication::instance();
        if (!target) {
            // No event loop to run on (no application): nothing can run the steps.
            scheduled = false;
            // The steps stay queued, and the next rebuild tries to post again.
            return;
        }
        QMetaObject::invokeMethod(
            target,
            [self] {
                if (const auto tail = self.lock())
                    tail->runNext();
            },
            Qt::QueuedConnection);
    }

    void runNext()
    {
        Step step;
        {
            std::lock_guard lock(mutex);
            if (steps.empty()) {
                scheduled = false;
                return;
            }
            step = steps.front();
        }
        try {
            if (runtime.generation() == step.generation && compose)
                compose();
            step.done->set_value();
        } catch (...) {
            step.done->set_exception(std::current_exception());
        }
        // The step leaves the queue only after its promise is settled, so pendingSteps() still
        // counts a running step.
        std::lock_guard lock(mutex);
        steps.pop_front();
        if (steps.empty())
            scheduled = false;
        else
            scheduleLocked();
    }
};

DentalRuntimeRebuilder::DentalRuntimeRebuilder(DentalRepositoryRuntime& runtime, std::function<void()> resetC18WriterAuthority,
                                               std::function<void()> compose, QObject* context)
    : _tail(std::make_shared<Tail>(runtime, std::move(resetC18WriterAuthority), std::move(compose), context))
{
}

DentalRuntimeRebuilder::~DentalRuntimeRebuilder() = default;

// Do not block on the future in the thread whose event loop runs the steps: the step could then
// never start.
std::shared_future<void> DentalRuntimeRebuilder::rebuildDentalModuleRuntime()
{
    _tail->runtime.clear();
    if (_tail->resetC18WriterAuthority)
        _tail->resetC18WriterAuthority();
    Tail::Step step{_tail->runtime.generation(), std::make_shared<std::promise<void>>()};
    std::shared_future<void> future = step.done->get_future().share();
    std::lock_guard lock(_tail->mutex);
    _tail->steps.push_back(std::move(step));
    if (!_tail->scheduled)
        _tail->scheduleLocked();
    return future;
}

int DentalRuntimeRebuilder::pendingSteps() const
{
    std::lock_guard lock(_tail->mutex);
    return int(_tail->steps.size());
}
