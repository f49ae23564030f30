/*
 * Splits a batch of numbered parts between the calling thread and a few detached threads fed from
 * one shared queue. run() queues parts 1 and up, does part 0 itself, takes back those of its own
 * parts still queued, then sleeps until the started ones have counted the batch down to zero. One
 * mutex guards the queue; each batch has its own for its count and first failure.
 */
#include "storage/cipher_workers.h"

#include <sched.h>

#include <algorithm>
#include <exception>

struct CipherWorkers::Batch {
    const std::function<void(std::size_t)>* fn = nullptr;
    std::size_t remaining = 0;  // guarded by done's mutex
    std::mutex mutex;
    std::condition_variable done;
    std::exception_ptr failure;
};

int CipherWorkers::usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    // This may be 0 when the count is unknown; the constructor then clamps -1 to no workers, and
    // run() does each part on the calling thread.
    return int(std::thread::hardware_concurrency());
}

CipherWorkers& CipherWorkers::instance()
{
    static CipherWorkers* workers = new CipherWorkers;  // never destroyed: workers may still be waiting at exit
    return *workers;
}

CipherWorkers::CipherWorkers()
{
    // One core stays with the thread that asks; past four threads in all the batches of one
    // commit are too small to gain more.
    const int n = std::clamp(usableCores() - 1, 0, 3);
    for (int i = 0; i < n; ++i)
        _threads.emplace_back([this] { loop(); }).detach();
}

void CipherWorkers::runPart(Batch* batch, std::size_t part)
{
    // The exception is held here so that it neither ends a worker thread nor skips the countdown,
    // which run() waits for.
    std::exception_ptr failure;
    try {
        (*batch->fn)(part);
    } catch (...) {
        failure = std::current_exception();
    }
    std::lock_guard lock(batch->mutex);
    if (failure && !batch->failure)
        batch->failure = failure;
    // Notified with the mutex held: the batch lives on run()'s stack, and run() cannot return and
    // destroy it before this lock is released.
    if (--batch->remaining == 0)
        batch->done.notify_all();
}

void CipherWorkers::loop()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(_mutex);
            _wake.wait(lock, [this] { return !_jobs.empty(); });
            job = _jobs.front();
            _jobs.pop_front();
        }
        runPart(job.batch, job.part);
    }
}

void CipherWorkers::run(std::size_t parts, const std::function<void(std::size_t)>& fn)
{
    if (parts == 0)
        return;
    Batch batch;
    batch.fn = &fn;
    batch.remaining = parts;
    if (parts > 1 && !_threads.empty()) {
        {
            std::lock_guard lock(_mutex);
            for (std::size_t part = 1; part < parts; ++part)
                _jobs.push_back(Job{&batch, part});
        }
        _wake.notify_all();
    } else {
        for (std::size_t part = 1; part < parts; ++part)
            runPart(&batch, part);
    }
    runPart(&batch, 0);
    // Parts still queued (the workers are busy with other batches) are done here.
    for (;;) {
        Job job;
        {
            std::lock_guard lock(_mutex);
            // Takes parts of this batch alone, so the caller is not held up by another batch's
            // work.
            auto it = std::find_if(_jobs.begin(), _jobs.end(), [&](const Job& j) { return j.batch == &batch; });
            if (it == _jobs.end())
                break;
            job = *it;
            _jobs.erase(it);
        }
        runPart(job.batch, job.part);
    }
    std::unique_lock lock(batch.mutex);
    batch.done.wait(lock, [&] { return batch.remaining == 0; });
    if (batch.failure)
        std::rethrow_exception(batch.failure);
}
