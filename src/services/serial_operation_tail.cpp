/*
 * Runs jobs from a locked deque on one thread, which the first push starts. Each job runs outside
 * the lock, so it may queue further jobs. On destruction the loop ends only when the deque is
 * empty, so queued work is finished before the join.
 */
#include "services/serial_operation_tail.h"

SerialOperationTail::~SerialOperationTail()
{
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    if (_thread.joinable())
        _thread.join();
}

void SerialOperationTail::push(std::function<void()> job)
{
    {
        std::lock_guard lock(_mutex);
        _jobs.push_back(std::move(job));
        if (!_thread.joinable())
            _thread = std::thread([this] { run(); });
    }
    _wake.notify_all();
}

void SerialOperationTail::run()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(_mutex);
            _wake.wait(lock, [this] { return _stopping || !_jobs.empty(); });
            if (_jobs.empty())
                return;
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        job();  // a packaged task keeps its own failure
    }
}

void SerialOperationTail::settle()
{
    // A job waiting here for a later job would block its own thread forever.
    if (isCurrentThread())
        return;
    enqueue<int>([] { return 0; }).wait();
}

bool SerialOperationTail::isCurrentThread() const
{
    std::lock_guard lock(_mutex);
    return _thread.joinable() && _thread.get_id() == std::this_thread::get_id();
}
