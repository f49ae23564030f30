#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

// A tail of serialised operations: each one runs after every operation queued before it, on the
// tail's own thread, and its failure reaches only its own caller (the next operation runs
// regardless). A caller that waits for its result must not be running an operation the tail
// depends on (for instance a database transaction that the operation would need to wait for).
class SerialOperationTail {
public:
    SerialOperationTail() = default;
    ~SerialOperationTail();
    SerialOperationTail(const SerialOperationTail&) = delete;
    SerialOperationTail& operator=(const SerialOperationTail&) = delete;

    template <class R>
    std::shared_future<R> enqueue(std::function<R()> operation)
    {
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(operation));
        std::shared_future<R> result = task->get_future().share();
        push([task] { (*task)(); });
        return result;
    }

    // Waits until every operation queued before this call has finished.
    void settle();
    // True when called from one of the tail's operations.
    bool isCurrentThread() const;

private:
    void push(std::function<void()> job);
    void run();

    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _jobs;
    bool _stopping = false;
    std::thread _thread;
};
