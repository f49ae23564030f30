/*
 * Hands jobs from a blocking caller to one long-lived thread. A single mutex and condition
 * variable serve both directions: run publishes a job and sleeps, loop executes it, stores any
 * exception and wakes the caller.
 */
#include "services/security/background_job_thread.h"

#include <QThread>

#include <utility>

BackgroundJobThread::BackgroundJobThread(QString label) : _label(std::move(label)) {}

BackgroundJobThread::~BackgroundJobThread()
{
    if (!_thread)
        return;
    {
        // Set under the mutex so that the worker cannot miss it between testing its condition and
        // going to sleep.
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _changed.notify_all();
    _thread->wait();
}

void BackgroundJobThread::run(const std::function<void()>& job)
{
    if (!_thread) {
        _thread.reset(QThread::create([this] { loop(); }));
        _thread->setObjectName(_label);
        _thread->start();
    }
    std::unique_lock lock(_mutex);
    // Storing just a pointer is enough, because run does not return before the job has finished.
    _job = &job;
    _finished = false;
    _failure = nullptr;
    _changed.notify_all();
    _changed.wait(lock, [this] { return _finished; });
    _job = nullptr;
    const std::exception_ptr failure = std::exchange(_failure, nullptr);
    lock.unlock();
    if (failure)
        std::rethrow_exception(failure);
}

void BackgroundJobThread::loop()
{
    std::unique_lock lock(_mutex);
    for (;;) {
        // Testing _finished keeps the worker from running the same job again before run has
        // cleared _job.
        _changed.wait(lock, [this] { return _stopping || (_job && !_finished); });
        // Looked at before _stopping, so a job already handed over is run before the thread exits.
        if (_job && !_finished) {
            const std::function<void()>* job = _job;
            lock.unlock();
            std::exception_ptr failure;
            try {
                (*job)();
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            _failure = failure;
            _finished = true;
            _changed.notify_all();
            continue;
        }
        if (_stopping)
            return;
    }
}
