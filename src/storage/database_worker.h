#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

// The one background thread that owns the SQLite connections. run() executes a call there and
// waits for its result (exceptions travel back to the caller); a call made on the worker itself
// (from inside a transaction body or an open callback) runs inline, so it joins the work already
// under way instead of waiting behind it.
class DatabaseWorker {
public:
    DatabaseWorker();
    ~DatabaseWorker();
    DatabaseWorker(const DatabaseWorker&) = delete;
    DatabaseWorker& operator=(const DatabaseWorker&) = delete;

    bool isWorkerThread() const noexcept { return std::this_thread::get_id() == _thread.get_id(); }

    template <class F>
    auto run(F&& f) -> std::invoke_result_t<F>
    {
        if (isWorkerThread())
            return f();
        std::packaged_task<std::invoke_result_t<F>()> task(std::forward<F>(f));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

private:
    void post(std::function<void()> job);
    void loop();

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _jobs;
    bool _stopping = false;
    std::thread _thread;
};
