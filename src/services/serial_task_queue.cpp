/*
 * Runs posted tasks on one thread, started by the first post, and drains the deque before
 * stopping.
 */
#include "services/serial_task_queue.h"

SerialTaskQueue::~SerialTaskQueue() { stop(); }

void SerialTaskQueue::stop()
{
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _ready.notify_all();
    // After a join the thread is no longer joinable, so the destructor may call stop again.
    if (_thread.joinable())
        _thread.join();
}

void SerialTaskQueue::post(std::function<void()> task)
{
    {
        std::lock_guard lock(_mutex);
        _tasks.push_back(std::move(task));
        if (!_thread.joinable())
            _thread = std::thread([this] { loop(); });
    }
    _ready.notify_all();
}

bool SerialTaskQueue::isQueueThread() const
{
    std::lock_guard lock(_mutex);
    // Before the first post _thread has the default id, which equals no running thread's, so the
    // answer is false.
    return _thread.get_id() == std::this_thread::get_id();
}

void SerialTaskQueue::loop()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(_mutex);
            _ready.wait(lock, [&] { return _stopping || !_tasks.empty(); });
            if (_tasks.empty())
                return;
            task = std::move(_tasks.front());
            _tasks.pop_front();
        }
        // An exception leaving the thread function would end the process.
        try {
            task();
        } catch (...) {
            // Tasks report their own outcome.
        }
    }
}
