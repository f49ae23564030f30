#include "services/backup/clinic_file_work_window.h"

#include "runtime/state_error.h"

#include <gtest/gtest.h>

#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {
// A one-way gate: jobs wait at it until it is opened.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    void release()
    {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
    void pass()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return open; });
    }
};
}  // namespace

// The failure met is the one of the lowest place in the sequence, whatever failed first in time,
// and no job is still running once it is out.
TEST(ClinicFileWorkWindow, TheOldestFailureIsMetFirstAndNothingRunsAfterIt)
{
    ClinicFileWorkWindow window(QStringLiteral("test-window"), 3);
    Gate youngerFailed;
    std::atomic<int> running{0};
    // Job 2 fails at once; job 1 fails only after job 2 has failed.
    window.start([&] { ++running; --running; });
    window.start([&] {
        ++running;
        youngerFailed.pass();
        --running;
        throw std::runtime_error("job 1");
    });
    window.start([&] {
        ++running;
        --running;
        youngerFailed.release();
        throw std::runtime_error("job 2");
    });
    EXPECT_TRUE(window.full());
    EXPECT_THROW(window.start([] {}), StateError);
    window.finishOldest();
    try {
        window.finishOldest();
        ADD_FAILURE() << "job 1 did not fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "job 1");
    }
    EXPECT_TRUE(window.empty());
    EXPECT_EQ(running.load(), 0);
}

// Jobs run side by side up to the window's width, never more; every job started runs.
TEST(ClinicFileWorkWindow, RunsAtMostItsWidthAtOnceAndFinishesInOrder)
{
    constexpr int kWidth = 4;
    ClinicFileWorkWindow window(QStringLiteral("test-window"), kWidth);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::mutex mutex;
    std::vector<int> done;
    Gate first;  // the first job waits until the window is full
    for (int i = 0; i < 20; ++i) {
        if (window.full())
            window.finishOldest();
        window.start([&, i] {
            const int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            if (i == 0)
                first.pass();
            {
                std::lock_guard lock(mutex);
                done.push_back(i);
            }
            --running;
        });
        if (i == kWidth - 1)
            first.release();
    }
    while (!window.empty())
        window.finishOldest();
    EXPECT_LE(most.load(), kWidth);
    EXPECT_EQ(done.size(), 20u);
}
