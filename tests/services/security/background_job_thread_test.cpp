#include "runtime/state_error.h"
#include "services/security/background_job_thread.h"

#include <QThread>

#include <gtest/gtest.h>

#include <set>

// Every job runs on the one named thread, never the caller's; a job's exception reaches the
// caller and the thread takes the next job; a thread never started is no cost to destroy.
TEST(BackgroundJobThread, RunsEveryJobOnItsOneNamedThreadAndPassesFailuresBack)
{
    BackgroundJobThread idle(QStringLiteral("never-used"));  // destroyed without a thread

    BackgroundJobThread worker(QStringLiteral("backup-record-cipher"));
    std::set<QThread*> threads;
    int sum = 0;
    for (int i = 1; i <= 200; ++i) {
        worker.run([&] {
            threads.insert(QThread::currentThread());
            EXPECT_EQ(QThread::currentThread()->objectName(), QStringLiteral("backup-record-cipher"));
            sum += i;
        });
        if (i == 100) {
            try {
                worker.run([] { throw StateError(QStringLiteral("job_failed")); });
                ADD_FAILURE() << "the job's failure did not reach the caller";
            } catch (const StateError& e) {
                EXPECT_EQ(e.code(), QStringLiteral("job_failed"));
            }
        }
    }
    EXPECT_EQ(sum, 200 * 201 / 2);
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), QThread::currentThread());
}
