#pragma once

#include <QString>

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

// One named background thread that runs one job at a time for its owner: start() hands a job
// over and returns at once, wait() blocks until it has finished and rethrows what it threw. The
// owner overlaps its own work with the job's (hashing beside sealing, reading beside both) and
// never has more than one job in flight per lane. The thread starts with the first job and
// lives as long as the lane; the destructor waits for a running job (its failure is dropped)
// and joins. The job must not touch the lane.
class BackgroundLane {
public:
    explicit BackgroundLane(QString label);
    ~BackgroundLane();
    BackgroundLane(const BackgroundLane&) = delete;
    BackgroundLane& operator=(const BackgroundLane&) = delete;

    // StateError "background_lane_busy" while an earlier job has not been waited for.
    void start(std::function<void()> job);
    // Returns at once when no job was started.
    void wait();
    void run(std::function<void()> job)
    {
        start(std::move(job));
        wait();
    }

    // The label of the lane whose job the calling thread is running, empty elsewhere: a call
    // that would hand its work to a lane of this label may run it inline instead.
    static const QString& currentLabel();

private:
    void loop();

    const QString _label;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::function<void()> _job;
    std::exception_ptr _failure;
    bool _pending = false;  // started and not yet waited for
    bool _running = false;  // handed to the thread and not finished
    bool _stopping = false;
    std::thread _thread;
};
