/*
 * Sets four drive flushes in turn on one PostCommitSyncFlush and runs each. An empty one and a
 * successful one pass quietly, while a returned error and a thrown exception both come out as
 * StateError with the same code. Setting a flush replaces the one before it, and clearing it
 * brings back the quiet state.
 */
#include "services/sync/post_commit_sync_flush.h"

#include "runtime/state_error.h"

#include <QList>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct FlushCase {
    const char* name;
    PostCommitSyncFlush::DriveFlush flush;
    bool fails;
};

TEST(PostCommitSyncFlushTest, RunsTheRegisteredDriveFlushAndReportsItsFailure)
{
    int calls = 0;
    const QList<FlushCase> cases{
        {"none registered (Drive sync not initialised)", {}, false},
        {"flush succeeds", [&calls]() -> std::optional<QString> { ++calls; return std::nullopt; }, false},
        {"flush reports an error", [&calls]() -> std::optional<QString> { ++calls; return QStringLiteral("offline"); }, true},
        {"flush throws", [&calls]() -> std::optional<QString> { ++calls; throw std::runtime_error("boom"); }, true},
    };
    PostCommitSyncFlush flush;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flush.setDriveFlush(c.flush);
        EXPECT_EQ(flush.hasDriveFlush(), bool(c.flush));
        if (c.fails) {
            try {
                flush.run();
                ADD_FAILURE() << "expected a failure";
            } catch (const StateError& e) {
                EXPECT_EQ(e.code(), QStringLiteral("post_commit_sync_failed"));
            }
        } else {
            EXPECT_NO_THROW(flush.run());
        }
    }
    // Three of the four cases hold a callable and each is run once, so a skipped or repeated call
    // would change this sum.
    EXPECT_EQ(calls, 3);
    flush.clearDriveFlush();
    EXPECT_FALSE(flush.hasDriveFlush());
    EXPECT_NO_THROW(flush.run());
}

}  // namespace
