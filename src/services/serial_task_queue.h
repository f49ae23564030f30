#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// One background thread that runs posted tasks one after another, in the order they were
// posted: the activation chain of the sync bootstraps and their deliveries. A task's failure
// is its own (tasks report through the promises they hold). The destructor runs what is
// already queued, then stops.
class SerialTaskQueue {
public:
    SerialTaskQueue() = default;
    ~SerialTaskQueue();
    // Runs what is queued, then ends the thread and joins it; never called on the queue's thread.
    void stop();
    SerialTaskQueue(const SerialTaskQueue&) = delete;
    SerialTaskQueue& operator=(const SerialTaskQueue&) = delete;

    void post(std::function<void()> task);
    // True on the queue's own thread (a task must never wait for a later task).
    bool isQueueThread() const;

private:
    void loop();

    mutable std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<std::function<void()>> _tasks;
    bool _stopping = false;
    std::thread _thread;
};
