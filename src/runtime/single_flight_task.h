#pragma once

#include <functional>
#include <future>
#include <mutex>
#include <optional>

// One background task at a time: start() runs the work on the thread pool unless a
// run is already in progress, and hands every caller the running task. Once it ends
// (normally or by an exception, which its future carries), the next start() runs the
// work again. The destructor waits for a run in progress.
class SingleFlightTask {
public:
    SingleFlightTask() = default;
    ~SingleFlightTask();
    SingleFlightTask(const SingleFlightTask&) = delete;
    SingleFlightTask& operator=(const SingleFlightTask&) = delete;

    std::shared_future<void> start(std::function<void()> work);
    // The run in progress, if any.
    std::optional<std::shared_future<void>> running() const;

private:
    mutable std::mutex _mutex;
    std::optional<std::shared_future<void>> _inFlight;
};
