/*
 * Passes one job at a time between an owner and a thread under _mutex, with _wake signalling both
 * ways. start() sets _job, _pending and _running; loop() takes the job, runs it and clears
 * _running; wait() then clears _pending and collects the failure. A new start() is refused until
 * that wait(), even if the job has already finished.
 */
#include "runtime/background_lane.h"

#include "runtime/state_error.h"

#include <pthread.h>

namespace {
thread_local QString tCurrentLabel;
}

BackgroundLane::BackgroundLane(QString label) : _label(std::move(label)) {}

BackgroundLane::~BackgroundLane()
{
    {
        std::unique_lock lock(_mutex);
        _wake.wait(lock, [&] { return !_running; });
        _stopping = true;
    }
    _wake.notify_all();
    if (_thread.joinable())
        _thread.join();
}

const QString& BackgroundLane::currentLabel() { return tCurrentLabel; }

void BackgroundLane::start(std::function<void()> job)
{
    {
        std::lock_guard lock(_mutex);
        if (_pending)
            throw StateError(QStringLiteral("background_lane_busy"));
        _job = std::move(job);
        _failure = nullptr;
        _pending = true;
        _running = true;
        if (!_thread.joinable())
            _thread = std::thread([this] { loop(); });
    }
    _wake.notify_all();
}

void BackgroundLane::wait()
{
    std::exception_ptr failure;
    {
        std::unique_lock lock(_mutex);
        if (!_pending)
            return;
        _wake.wait(lock, [&] { return !_running; });
        // Cleared before the rethrow below, so the lane accepts a new job even after one that
        // threw.
        _pending = false;
        failure = std::exchange(_failure, nullptr);
    }
    if (failure)
        std::rethrow_exception(failure);
}

void BackgroundLane::loop()
{
    tCurrentLabel = _label;
    // The kernel keeps 15 bytes of a thread's name.
    ::pthread_setname_np(::pthread_self(), _label.left(15).toUtf8().constData());
    std::unique_lock lock(_mutex);
    for (;;) {
        _wake.wait(lock, [&] { return _stopping || (_running && _job); });
        if (!_job)
            return;
        std::function<void()> job = std::move(_job);
        // A moved-from std::function has an unspecified state, and both the wait condition and the
        // exit test above need it empty.
        _job = nullptr;
        // With the lock released, a start() made during the job gets its busy error at once
        // instead of blocking.
        lock.unlock();
        std::exception_ptr failure;
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        job = nullptr;  // the job's captures go before the owner is told it finished
        lock.lock();
        _failure = failure;
        _running = false;
        _wake.notify_all();
    }
}
