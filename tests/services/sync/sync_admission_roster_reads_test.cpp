// When the admission roster is read: on request, on a schedule while the roster is empty, and
// for an unknown device no sooner than its gap after the last read.

#include "services/sync/sync_admission_roster.h"
#include "services/sync/sync_admission_roster_reads.h"
#include "support/settable_clock.h"

#include <gtest/gtest.h>

#include <chrono>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Counts the reads and lets the test wait for a number of them.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    int reads = 0;

    bool read()
    {
        std::lock_guard lock(mutex);
        ++reads;
        changed.notify_all();
        return false;
    }
    void waitFor(int count)
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return reads >= count; });
    }
    int count()
    {
        std::lock_guard lock(mutex);
        return reads;
    }
};

}  // namespace

TEST(SyncAdmissionRosterReads, AnEmptyRosterIsReadAgainOnItsScheduleAndAnAskedReadRunsEvenWhenNotAllowed)
{
    SettableClock clock{Instant::fromMicros(1'800'000'000'000'000)};
    auto roster = std::make_shared<SyncAdmissionRoster>(clock);
    Registry registry;
    std::atomic<bool> allowed{true};
    SyncAdmissionRosterReads::Timing timing;
    timing.emptyInterval = 1ms;
    SyncAdmissionRosterReads reads([&] { return registry.read(); }, roster, [&] { return allowed.load(); }, timing);
    EXPECT_EQ(registry.count(), 0) << "nothing is read before the first ask";

    reads.requestRead();
    // The roster stays empty: the schedule reads it again and again.
    registry.waitFor(4);

    // Without a lease the schedule reads nothing, but an asked read (a confirmation) runs.
    allowed = false;
    const int before = registry.count();
    reads.requestRead();
    registry.waitFor(before + 1);
    EXPECT_TRUE(reads.readNow() == false);
    // The asked read and the one readNow made are both done once their worker reports them
    // (a read the schedule had begun before the lease went may finish just after).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (reads.completedReads() < std::uint64_t(before + 2) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(reads.completedReads(), std::uint64_t(before + 2));
}

TEST(SyncAdmissionRosterReads, AnUnknownDeviceIsReadForAtOnceOnlyAfterItsGap)
{
    SettableClock clock{Instant::fromMicros(1'800'000'000'000'000)};
    auto roster = std::make_shared<SyncAdmissionRoster>(clock);
    Registry registry;
    SyncAdmissionRosterReads::Timing timing;
    timing.unknownDeviceGap = 0ms;
    {
        SyncAdmissionRosterReads reads([&] { return registry.read(); }, roster, [] { return true; }, timing);
        // With no gap, each report reads (the roster's own reports go the same way).
        reads.reportUnknownDevice();
        registry.waitFor(1);
        roster->reportUnknownDevice();
        registry.waitFor(2);
    }
    timing.unknownDeviceGap = 1h;
    SyncAdmissionRosterReads reads([&] { return registry.read(); }, roster, [] { return true; }, timing);
    reads.reportUnknownDevice();  // the first report reads at once
    registry.waitFor(3);
    // Within the gap a report waits for its turn; an asked read runs and answers it too.
    reads.reportUnknownDevice();
    reads.reportUnknownDevice();
    reads.requestRead();
    registry.waitFor(4);
}
