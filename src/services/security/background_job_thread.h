#pragma once

#include <QString>

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

class QThread;

// One named thread that runs the jobs handed to it, one at a time, for as long as its owner
// lives: a worker for a long run of small cipher jobs (an archive's records), where a fresh
// thread per job would cost more than the job. run() waits for the job and rethrows its
// exception; the job must own copies of its data, as on any worker. The thread starts with the
// first job and is stopped and joined by the destructor.
class BackgroundJobThread {
public:
    explicit BackgroundJobThread(QString label);
    ~BackgroundJobThread();
    BackgroundJobThread(const BackgroundJobThread&) = delete;
    BackgroundJobThread& operator=(const BackgroundJobThread&) = delete;

    // One caller at a time (the owner serialises its calls).
    void run(const std::function<void()>& job);

private:
    void loop();

    QString _label;
    std::unique_ptr<QThread> _thread;
    std::mutex _mutex;
    std::condition_variable _changed;
    const std::function<void()>* _job = nullptr;  // under _mutex: the job waiting to run
    bool _finished = false;                       // under _mutex: the job ran
    bool _stopping = false;                       // under _mutex
    std::exception_ptr _failure;                  // under _mutex
};
