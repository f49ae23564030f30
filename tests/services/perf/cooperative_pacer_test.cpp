/*
 * Checks how long work may run before the pacer gives the event loop a turn, and how the stall
 * watch tracks the section now running. Pacing is tested mostly on a hand-driven clock, so the
 * results are exact, with one run on the real stopwatch. The stall watch test nests guards and
 * throws through one to show that the outer section comes back.
 */
#include "services/perf/cooperative_pacer.h"

#include "services/perf/clinical_stall_watch.h"

#include "runtime/state_error.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

namespace {
// Items of a given length on a hand-driven stopwatch: which items yielded?
std::vector<int> yieldingItems(std::int64_t itemMicros, int items)
{
    std::int64_t now = 0;
    int yields = 0;
    // The turn advances the clock by 5 ms to prove that this time is not charged to the next
    // stretch of work. If it were, 1 ms items would yield at 8 and then at 11 instead of 16.
    CooperativePacer pacer([&] { return now; }, [&] { ++yields; now += 5000; /* the turn itself takes time */ });
    std::vector<int> yielded;
    for (int i = 1; i <= items; ++i) {
        now += itemMicros;
        if (pacer.breathe())
            yielded.push_back(i);
    }
    EXPECT_EQ(int(yielded.size()), yields);
    return yielded;
}

TEST(CooperativePacer, YieldsOncePerEightMillisecondsOfWork)
{
    EXPECT_EQ(yieldingItems(1000, 24), (std::vector<int>{8, 16, 24}));
    EXPECT_EQ(yieldingItems(20000, 4), (std::vector<int>{1, 2, 3, 4}));
    // One item totals 7999 µs, just under the budget; the second brings it to 15998 and yields;
    // the third starts again from zero.
    EXPECT_EQ(yieldingItems(7999, 3), (std::vector<int>{2}));
    EXPECT_EQ(yieldingItems(100, 79), (std::vector<int>{}));
    // Reaching the budget exactly is enough: 80 items of 100 µs make 8000 µs.
    EXPECT_EQ(yieldingItems(100, 80), (std::vector<int>{80}));
}

TEST(CooperativePacer, ATurnLetsTheEventLoopRun)
{
    std::int64_t now = 0;
    CooperativePacer pacer([&] { return now; }, &CooperativePacer::yieldOneTurn);
    bool timerRan = false;
    // A zero timer fires only when events are processed, so timerRan shows whether the turn really
    // ran the loop.
    QTimer::singleShot(0, [&] { timerRan = true; });
    now = CooperativePacer::kBudgetMicros - 1;
    EXPECT_FALSE(pacer.breathe());
    EXPECT_FALSE(timerRan);
    now = CooperativePacer::kBudgetMicros + 1000;
    EXPECT_TRUE(pacer.breathe());
    EXPECT_TRUE(timerRan);
    EXPECT_FALSE(pacer.breathe()) << "the stopwatch restarts after a turn";
}

// The pacer of the program runs on the real stopwatch: it yields once its budget has passed
// (checked without asserting how soon, which depends on the machine's load).
TEST(CooperativePacer, TheRealStopwatchYieldsOnceTheBudgetHasPassed)
{
    CooperativePacer pacer;
    QElapsedTimer watch;
    watch.start();
    while (!pacer.breathe()) {
    }
    EXPECT_GE(watch.nsecsElapsed(), CooperativePacer::kBudgetMicros * 1000);
}

TEST(ClinicalStallWatch, NamesTheRunningSectionAndRestoresTheOuterOne)
{
    EXPECT_EQ(ClinicalStallWatch::currentSection(), std::nullopt);
    const int result = ClinicalStallWatch::guard(QStringLiteral("search-project"), [] {
        EXPECT_EQ(ClinicalStallWatch::currentSection(), QStringLiteral("search-project"));
        ClinicalStallWatch::guard(QStringLiteral("patient-normalize"), [] {
            EXPECT_EQ(ClinicalStallWatch::currentSection(), QStringLiteral("patient-normalize"));
        });
        EXPECT_EQ(ClinicalStallWatch::currentSection(), QStringLiteral("search-project"));
        try {
            // The exception must pass through guard unchanged and still restore the outer section;
            // ADD_FAILURE catches a guard that swallows it.
            ClinicalStallWatch::guard(QStringLiteral("sync-outbox-append"),
                                      []() -> int { throw StateError(QStringLiteral("append_failed")); });
            ADD_FAILURE();
        } catch (const StateError& e) {
            EXPECT_EQ(e.code(), QStringLiteral("append_failed"));
        }
        EXPECT_EQ(ClinicalStallWatch::currentSection(), QStringLiteral("search-project"));
        return 42;
    });
    EXPECT_EQ(result, 42);
    EXPECT_EQ(ClinicalStallWatch::currentSection(), std::nullopt);
}
}  // namespace
