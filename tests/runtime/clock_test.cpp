#include "runtime/clock.h"
#include "support/qt_printers.h"
#include "support/settable_clock.h"

#include <QDateTime>
#include <gtest/gtest.h>

namespace {

// What a service does with its clock: takes it as a parameter, never asks the system.
Instant stampAfter(const Clock& clock, std::int64_t delayMillis) { return clock.now().plusMillis(delayMillis); }

TEST(Clock, SystemClockIsTheWallClockInMicroseconds)
{
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const Instant now = Clock::system().now();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    EXPECT_GE(now.millis(), before);
    EXPECT_LE(now.millis(), after);
    EXPECT_EQ(&Clock::system(), &Clock::system());

    std::int64_t last = Clock::system().monotonicMillis();
    for (int i = 0; i < 10000; ++i) {
        const std::int64_t m = Clock::system().monotonicMillis();
        ASSERT_GE(m, last);
        last = m;
    }
}

TEST(Clock, InjectedClockDecidesTheTime)
{
    SettableClock clock(Instant::fromUtc(2024, 3, 1, 9, 0));
    EXPECT_EQ(stampAfter(clock, 1500).toIsoString(), QStringLiteral("2024-03-01T09:00:01.500Z"));
    clock.set(Instant::fromUtc(2024, 3, 1, 9, 0, 0, 250));
    EXPECT_EQ(stampAfter(clock, 0).toIsoString(), QStringLiteral("2024-03-01T09:00:00.000250Z"));
    // Intervals come from the steady clock even when the wall clock is set back.
    const std::int64_t mono = clock.monotonicMillis();
    clock.set(Instant::fromUtc(2020, 1, 1));
    EXPECT_GE(clock.monotonicMillis(), mono);
}

}  // namespace
