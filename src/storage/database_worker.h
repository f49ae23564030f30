#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

// The one background thread that owns the SQLite connections. run() executes a call there and
// waits for its result (exceptions travel back to the caller); a call made on the worker itself
// (from inside a transaction body or an open callback) runs inline, so it joins the work already
// under way instead of waiting behind it.
class DatabaseWorker {
    struct State;

public:
    DatabaseWorker();
    ~DatabaseWorker();
    DatabaseWorker(const DatabaseWorker&) = delete;
    DatabaseWorker& operator=(const DatabaseWorker&) = delete;

    bool isWorkerThread() const noexcept { return std::this_thread::get_id() == _id; }

    // How many calls other threads have handed to the worker so far (calls made on the worker
    // run inline and are not counted): background work reads it to give way to the screens.
    std::uint64_t postedCalls() const noexcept { return _state->posted.load(std::memory_order_relaxed); }

    // Held by a foreground operation that makes several calls in a row (a local write: its
    // settings, the lifecycle pass, its transaction) for its whole length, so that background
    // work does not slip a call in between them: background work waits while any is held.
    class ForegroundHold {
    public:
        explicit ForegroundHold(const DatabaseWorker& worker);
        ForegroundHold(const ForegroundHold&) = delete;
        ForegroundHold& operator=(const ForegroundHold&) = delete;
        ~ForegroundHold();

        // Lets go of this thread's holds while it waits for background work (the sync set-up's
        // clock floor, say), which would otherwise wait for them; taken again at its end.
        class Released {
        public:
            Released();
            Released(const Released&) = delete;
            Released& operator=(const Released&) = delete;
            ~Released();

        private:
            std::vector<ForegroundHold*> _let;
        };

    private:
        std::shared_ptr<State> _state;
        ForegroundHold* _outer;  // the thread's hold this one was taken inside, if any
        bool _released = false;
    };
    int foregroundHolds() const noexcept;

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

    // The call handed to the worker without waiting: its result (or its exception) is the
    // future's. The caller keeps alive what the call uses until the future is ready. On the
    // worker itself the call runs inline and the future is ready at once.
    template <class F>
    auto submit(F&& f) -> std::future<std::invoke_result_t<F>>
    {
        auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::forward<F>(f));
        auto result = task->get_future();
        if (isWorkerThread())
            (*task)();
        else
            post([task] { (*task)(); });
        return result;
    }

private:
    // Shared with the thread, so that a worker released from one of its own calls can let the
    // thread finish on its own.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
        std::atomic<std::uint64_t> posted{0};
        std::atomic<int> holds{0};
    };
    void post(std::function<void()> job);
    static void loop(std::shared_ptr<State> state);

    std::shared_ptr<State> _state;
    std::thread _thread;
    std::thread::id _id;
};
