/*
 * Checks a lane that runs one job at a time on its own thread while the owner goes on. A job is
 * handed over with start, and wait blocks until it has ended and rethrows what it threw; run
 * returns with the job done. Jobs write plain locals of the test by reference, so the tests read
 * them only after wait or run has returned.
 */
#include "runtime/background_lane.h"
#include "runtime/state_error.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

TEST(BackgroundLane, RunsEachJobOnItsOwnLabelledThreadBesideTheOwner)
{
    BackgroundLane lane(QStringLiteral("test-lane"));
    EXPECT_TRUE(BackgroundLane::currentLabel().isEmpty());
    std::thread::id first, second;
    QString label;
    // The owner keeps going while the job waits for it: the job is truly beside the owner.
    std::atomic<bool> ownerWent{false};
    // If start ran the job inline this loop would never end, because ownerWent is set only after
    // start returns.
    lane.start([&] {
        while (!ownerWent.load())
            std::this_thread::yield();
        first = std::this_thread::get_id();
        label = BackgroundLane::currentLabel();
    });
    ownerWent.store(true);
    lane.wait();
    lane.run([&] { second = std::this_thread::get_id(); });
    EXPECT_NE(first, std::this_thread::get_id());
    EXPECT_EQ(first, second);  // one thread for the lane's life
    EXPECT_EQ(label, QStringLiteral("test-lane"));
    lane.wait();  // nothing in flight: returns at once
}

TEST(BackgroundLane, FailureComesBackAtTheWaitAndTheLaneStaysUsable)
{
    BackgroundLane lane(QStringLiteral("test-lane"));
    lane.start([] { throw StateError(QStringLiteral("job_failed")); });
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { lane.wait(); }), QStringLiteral("job_failed"));
    int ran = 0;
    lane.run([&] { ++ran; });
    EXPECT_EQ(ran, 1);
}

TEST(BackgroundLane, ASecondJobBeforeTheWaitIsRefused)
{
    BackgroundLane lane(QStringLiteral("test-lane"));
    std::atomic<bool> release{false};
    lane.start([&] {
        while (!release.load())
            std::this_thread::yield();
    });
    // The first job spins until release is set, so the lane is surely busy here. The refusal comes
    // from start itself and does not wait for the next wait.
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { lane.start([] {}); }), QStringLiteral("background_lane_busy"));
    release.store(true);
    lane.wait();
}

TEST(BackgroundLane, DestructionWaitsForTheJobInFlight)
{
    // Declared outside the lane's scope so that it outlives the job writing to it.
    std::atomic<bool> finished{false};
    {
        BackgroundLane lane(QStringLiteral("test-lane"));
        lane.start([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            finished.store(true);
        });
    }
    EXPECT_TRUE(finished.load());
}

}  // namespace
