/*
 * Runs queued calls one at a time, in the order they were queued, on a single thread, and counts
 * the holds that foreground work takes. The queue, stop flag and counters live in a State that the
 * object and the thread both own, so the loop can outlast the object. A thread's holds form a
 * stack through tHold, which Released walks to give them up for a while.
 */
#include "storage/database_worker.h"

#include <utility>

// Members initialise in declaration order: the state must exist before the thread, which takes its
// own reference to it.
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

namespace {
// The innermost hold of this thread.
thread_local DatabaseWorker::ForegroundHold* tHold = nullptr;
}  // namespace

DatabaseWorker::ForegroundHold::ForegroundHold(const DatabaseWorker& worker) : _state(worker._state), _outer(tHold)
{
    _state->holds.fetch_add(1, std::memory_order_relaxed);
    tHold = this;
}

DatabaseWorker::ForegroundHold::~ForegroundHold()
{
    tHold = _outer;
    if (!_released)
        _state->holds.fetch_sub(1, std::memory_order_relaxed);
}

DatabaseWorker::ForegroundHold::Released::Released()
{
    // Holds already let go are skipped, so a Released inside another subtracts nothing twice: two
    // nested holds bring the count from 2 to 0 once.
    for (ForegroundHold* h = tHold; h; h = h->_outer)
        if (!std::exchange(h->_released, true)) {
            h->_state->holds.fetch_sub(1, std::memory_order_relaxed);
            _let.push_back(h);
        }
}

DatabaseWorker::ForegroundHold::Released::~Released()
{
    for (ForegroundHold* h : _let) {
        h->_released = false;
        h->_state->holds.fetch_add(1, std::memory_order_relaxed);
    }
}

int DatabaseWorker::foregroundHolds() const noexcept { return _state->holds.load(std::memory_order_relaxed); }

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
        // Runs without the lock, so other threads can post meanwhile.
        job();
    }
}
