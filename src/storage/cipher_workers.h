#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A few threads that take a share of a large batch of page encryptions (a commit of hundreds of
// pages) off the thread that asks, which does a share itself and waits for the rest. Shared by
// every connection; they live as long as the program.
class CipherWorkers {
public:
    static CipherWorkers& instance();
    int size() const { return int(_threads.size()); }

    // Runs fn(0) .. fn(parts - 1): part 0 and any part no worker has started on the calling
    // thread, the others on the workers. Returns when all are done; the first exception a part
    // threw is thrown here.
    void run(std::size_t parts, const std::function<void(std::size_t)>& fn);

    // The cores this process may run on (a taskset or a container's limit counts, not the
    // machine's).
    static int usableCores();

private:
    struct Batch;
    struct Job {
        Batch* batch = nullptr;
        std::size_t part = 0;
    };
    CipherWorkers();
    void loop();
    static void runPart(Batch* batch, std::size_t part);

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Job> _jobs;
    std::vector<std::thread> _threads;
};
