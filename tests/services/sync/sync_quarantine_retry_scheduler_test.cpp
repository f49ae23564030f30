/*
 * Checks that events held in quarantine are retried when they fall due. The scheduler arms one
 * shot for the earliest retry; when it fires, the event is tried again and the shot is armed anew,
 * or left unarmed once nothing is held. The first test drives this with a manual timer and clock,
 * the second with a Qt timer on the event loop.
 */
#include "sync_apply_test_support.h"
#include "support/manual_retry_timer.h"

#include "services/sync/sync_quarantine_retry_scheduler.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

using namespace applytest;
using namespace std::chrono_literals;

namespace {


class SyncQuarantineRetrySchedulerTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    DatabaseFactory factory;
    Harness h{factory, dir.filePath("clinic.db")};
    // Shared with the ManualTimer the scheduler owns, so the test can read the armed delay and
    // fire it.
    std::shared_ptr<ManualShot> shot = std::make_shared<ManualShot>();

    // The shot fires once the clock has reached it.
    void elapse(std::chrono::milliseconds delay)
    {
        ASSERT_TRUE(shot->fire);
        h.clock->set(Instant::fromMicros(h.clock->now().micros() + delay.count() * 1000));
        // Copied before the call, since the run arms the timer again and may replace shot->fire
        // while it is executing.
        const auto fire = shot->fire;
        fire();
    }
};

TEST_F(SyncQuarantineRetrySchedulerTest, ArmsForTheScheduleAndStopsWhenNothingIsHeld)
{
    SyncQuarantineRetryScheduler scheduler(*h.driver, h.clock, std::make_unique<ManualTimer>(shot));
    scheduler.reschedule();
    EXPECT_FALSE(shot->delay);

    // A peer whose clock runs 24 h and 200 s ahead: "future_version" now and at the first retry,
    // applied at the second, without the peer sending the event again.
    const auto ahead = patient("P1", "Ahead", versionAt((24LL * 3600 + 200) * 1'000'000, "dev-a"));
    EXPECT_EQ(h.receive(ahead).errorCode().value_or(QString()), u"future_version");
    EXPECT_EQ(shot->delay, 60s);

    // The event began 200 s past the 24 h limit: after 60 s it is still 140 s past, and after 360
    // s it is inside.
    elapse(60s);
    EXPECT_EQ(h.count("SELECT attempt_count FROM sync_quarantine"), 2);
    EXPECT_EQ(shot->delay, 300s);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM patients"), 0);

    elapse(300s);
    EXPECT_EQ(h.text("SELECT patient_name FROM patients"), u"Ahead");
    EXPECT_EQ(h.text("SELECT status FROM sync_quarantine"), u"resolved");
    EXPECT_EQ(h.driver->heldCount(), 0);
    EXPECT_FALSE(shot->delay);

    // A second refusal while one is waiting re-arms for the earliest.
    EXPECT_EQ(h.receive(setting("clinic_secret", "x", versionAt(0, "dev-a"))).errorCode().value_or(QString()), u"setting_not_shared");
    EXPECT_EQ(shot->delay, 60s);
    h.clock->set(Instant::fromMicros(h.clock->now().micros() + 30'000'000));
    EXPECT_EQ(h.receive(setting("clinic_other", "y", versionAt(0, "dev-a"))).errorCode().value_or(QString()), u"setting_not_shared");
    // 30 of the first event's 60 s have gone by, so it is due before the new one.
    EXPECT_EQ(shot->delay, 30s);
}

TEST_F(SyncQuarantineRetrySchedulerTest, AnOverdueEventRunsOnTheNextTurnOfTheEventLoop)
{
    const auto ahead = patient("P2", "Ahead", versionAt((24LL * 3600 + 30) * 1'000'000, "dev-a"));
    EXPECT_EQ(h.receive(ahead).errorCode().value_or(QString()), u"future_version");
    // Passes both the 60 s retry time and the 30 s by which the event was too far ahead, before
    // the scheduler exists.
    h.clock->set(kNow.plusSeconds(120));
    const auto scheduler = SyncQuarantineRetryScheduler::withQtTimer(*h.driver, h.clock);
    EXPECT_TRUE(waitUntil([&] { return h.driver->heldCount() == 0; }));
    EXPECT_EQ(h.text("SELECT patient_name FROM patients"), u"Ahead");
}

}  // namespace
