#include "storage/database_worker.h"

DatabaseWorker::DatabaseWorker() : _state(std::make_shared<State>()), _thread(loop, _state), _id(_thread.get_id()) {}

DatabaseWorker::~DatabaseWorker()
{
    {
        std::lock_guard lock(_state->mutex);
        _state->stopping = true;
    }
    _state->wake.notify_all();
    // The last owner may let go on the worker itself (a handle released inside a call); the
    // thread then finishes its queue and ends on its own.
    if (_thread.joinable())
        isWorkerThread() ? _thread.detach() : _thread.join();
}

void DatabaseWorker::post(std::function<void()> job)
{
    {
        std::lock_guard lock(_state->mutex);
        _state->jobs.push_back(std::move(job));
    }
    _state->posted.fetch_add(1, std::memory_order_relaxed);
    _state->wake.notify_one();
}

void DatabaseWorker::loop(std::shared_ptr<State> state)
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
            if (state->jobs.empty())
                return;  // stopping, and every queued call has been answered
            job = std::move(state->jobs.front());
            state->jobs.pop_front();
        }
        job();
    }
}
