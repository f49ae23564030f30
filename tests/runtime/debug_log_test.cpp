/*
 * Tests a process-wide debug log whose switch and sink are shared state. The fixture redirects the
 * sink into a locked list and restores the switch afterwards, so tests do not affect each other.
 * The default state can't be observed that way, so one test starts a child process that runs a
 * second test under an agreed role.
 */
#include "runtime/debug_log.h"

#include <QMutex>
#include <QStringList>
#include "support/qt_printers.h"
#include "support/test_child_process.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Captures lines and puts the log back as it was found (off, writing to stderr).
class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _wasEnabled = DebugLog::isEnabled();
        // The sink holds a pointer to this fixture, so TearDown must detach it before the fixture
        // is destroyed.
        DebugLog::setSink([this](const QString& line) {
            QMutexLocker lock(&_mutex);
            _lines.append(line);
        });
    }
    void TearDown() override
    {
        DebugLog::setSink(nullptr);
        DebugLog::setEnabled(_wasEnabled);
    }
    // Returns a copy made under the lock, so the caller can go through it while other threads
    // still log.
    QStringList lines()
    {
        QMutexLocker lock(&_mutex);
        return _lines;
    }
    QMutex _mutex;
    QStringList _lines;
    bool _wasEnabled = false;
};

TEST(DebugLogDefault, IsOffInAFreshProcess)
{
    // Other tests of this executable may switch it on; a process of its own shows the default.
    const auto result = TestChildProcess::run(QStringLiteral("DebugLogChild.Default"), QStringLiteral("debug-default"));
    EXPECT_TRUE(result.passed()) << result.output.toStdString();
}

// An ordinary run of the executable reaches this test too; without the role it skips, since the
// switch may have been changed by then.
TEST(DebugLogChild, Default)
{
    if (TestChildProcess::role() != QLatin1String("debug-default"))
        GTEST_SKIP() << "runs in a child process of DebugLogDefault.IsOffInAFreshProcess";
    EXPECT_FALSE(DebugLog::isEnabled());
    QStringList captured;
    DebugLog::setSink([&](const QString& line) { captured.append(line); });
    HV_DEBUG("[LocalDb] ", QStringLiteral("not written"));
    // Detached before captured goes out of scope, as the sink refers to it.
    DebugLog::setSink(nullptr);
    EXPECT_TRUE(captured.isEmpty());
}

TEST_F(DebugLogTest, OffPrintsNothingAndDoesNotEvenBuildTheLine)
{
    DebugLog::setEnabled(false);
    int built = 0;
    // Counts its own calls: built stays 0 only if HV_DEBUG looks at the switch before it evaluates
    // its argument.
    auto line = [&] {
        ++built;
        return QStringLiteral("x");
    };
    HV_DEBUG("[LocalDb] ", line());
    // Here the text already exists, so print has to check the switch itself.
    DebugLog::print(u"[LocalDb] ", u"direct");
    EXPECT_EQ(built, 0);
    EXPECT_TRUE(lines().isEmpty());
}

TEST_F(DebugLogTest, LinesCarryTheirPrefixExactly)
{
    DebugLog::setEnabled(true);
    HV_DEBUG("[LocalDb] ", QStringLiteral("open failed: StateError"));
    HV_DEBUG("LanSync: ", QStringLiteral("handshake_refused"));
    HV_DEBUG("AuthWrapper: reason=", QStringLiteral("registry_unavailable"));
    // Nothing is put between prefix and text; a space appears only where the prefix ends in one.
    EXPECT_EQ(lines(), QStringList({QStringLiteral("[LocalDb] open failed: StateError"),
                                    QStringLiteral("LanSync: handshake_refused"),
                                    QStringLiteral("AuthWrapper: reason=registry_unavailable")}));
}

TEST_F(DebugLogTest, LinesFromManyThreadsArriveWhole)
{
    DebugLog::setEnabled(true);
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                HV_DEBUG("[Search] ", QStringLiteral("t%1 line %2").arg(t).arg(i));
        });
    }
    // Joining first makes sure that all 1600 lines have been handed over before they are counted.
    // Their order across threads is left open.
    for (auto& th : threads)
        th.join();
    const QStringList got = lines();
    ASSERT_EQ(got.size(), kThreads * kLines);
    for (const QString& l : got)
        ASSERT_TRUE(l.startsWith(QStringLiteral("[Search] t")) && l.contains(QStringLiteral(" line "))) << l.toStdString();
}

}  // namespace
