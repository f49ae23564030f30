/*
 * Publishes a shared future in _inFlight under the mutex; the pool job clears it before completing
 * the promise, so a caller woken by that future can start a fresh run.
 */
#include "runtime/single_flight_task.h"

#include <QThreadPool>

SingleFlightTask::~SingleFlightTask()
{
    // Waits on a copy with the mutex free, since the job must lock it to finish.
    if (const auto run = running())
        run->wait();
}

std::shared_future<void> SingleFlightTask::start(std::function<void()> work)
{
    std::lock_guard lock(_mutex);
    if (_inFlight)
        return *_inFlight;
    auto promise = std::make_shared<std::promise<void>>();
    std::shared_future<void> future = promise->get_future().share();
    _inFlight = future;
    QThreadPool::globalInstance()->start([this, promise, work = std::move(work)] {
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            // Held back until _inFlight is cleared, because set_exception wakes the waiters.
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(_mutex);
            _inFlight.reset();
        }
        // Nothing of this object is touched past this point: the destructor may run.
        if (failure)
            promise->set_exception(failure);
        else
            promise->set_value();
    });
    return future;
}

std::optional<std::shared_future<void>> SingleFlightTask::running() const
{
    std::lock_guard lock(_mutex);
    return _inFlight;
}
