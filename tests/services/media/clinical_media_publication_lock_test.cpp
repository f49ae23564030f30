/*
 * Checks how ClinicalMediaStore serialises work on one file and how a restore shuts out other
 * media work. A helper thread holds a file's publication lock while further calls are started on
 * other threads. The tests poll the store's queue count to know that those calls are really
 * waiting, change the bound environment or start a restore, and then release the holder. This
 * replaces sleeps with observed states, so the interleavings are fixed. A held lock has to be
 * released before its test ends.
 */
#include "media_test_environment.h"

#include "runtime/argument_error.h"
#include "runtime/state_error.h"
#include "support/thrown_message.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {
const QString kPath = QStringLiteral("CLINIC1/P12/2026-12-15/images/photo.jpg");

// Holds a file's publication lock until released, so that later callers queue behind it.
class HeldPublication {
public:
    // Returns only once the helper thread is inside the action, so the lock is certainly taken
    // when the next statement runs.
    explicit HeldPublication(const QString& file)
    {
        _done = std::async(std::launch::async, [this, file] {
            ClinicalMediaStore::withFilePublication(file, [this] {
                _entered.set_value();
                _release.get_future().wait();
            });
        });
        _entered.get_future().wait();
    }
    // Call it exactly once: a second set_value would throw. The get() waits until the helper has
    // left withFilePublication, and rethrows anything that call threw.
    void release()
    {
        _release.set_value();
        _done.get();
    }

private:
    std::promise<void> _entered;
    std::promise<void> _release;
    // Declared last so that it is destroyed first. The future of std::async blocks in its
    // destructor until the thread ends, and that thread still uses both promises.
    std::future<void> _done;
};

// The count includes the action that is running, so a held lock with one waiter gives 2. There is
// no timeout; if the count is never reached, the test hangs instead of failing.
void waitUntilQueued(const QString& file, int count)
{
    while (ClinicalMediaStore::queuedPublications(file) < count)
        std::this_thread::yield();
}

class PublicationLockTest : public ::testing::Test {
protected:
    MediaStoreBinding binding;
    QTemporaryDir dir;
    // Built from dir, so it must stay declared after it.
    QString target = dir.filePath(kPath);
};

TEST_F(PublicationLockTest, ActionsOnOneFileRunInArrivalOrderAndAFailureDoesNotBlockTheNext)
{
    HeldPublication held(target);
    std::vector<int> order;
    std::mutex orderMutex;
    std::vector<std::future<QString>> calls;
    for (int i = 0; i < 4; ++i) {
        calls.push_back(std::async(std::launch::async, [&, i] {
            return thrownMessage<StateError>([&] {
                // A different spelling of the held file's path. The calls must still queue behind
                // the holder, so the lock has to be keyed by the resolved path and not by the text
                // passed in.
                ClinicalMediaStore::withFilePublication(dir.filePath("CLINIC1/../" + kPath), [&] {
                    std::lock_guard lock(orderMutex);
                    order.push_back(i);
                    // Thrown after the push, so the failing action still appears in the order. The
                    // next two must run all the same.
                    if (i == 1)
                        throw StateError("action_failed");
                });
            });
        }));
        waitUntilQueued(target, i + 2);  // each queues behind the held one, in turn
    }
    held.release();
    // "<accepted>" is what thrownMessage gives when nothing was thrown.
    EXPECT_EQ(calls[0].get(), "<accepted>");
    EXPECT_EQ(calls[1].get(), "action_failed");
    EXPECT_EQ(calls[2].get(), "<accepted>");
    EXPECT_EQ(calls[3].get(), "<accepted>");
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    // The entry drains completely, the failed action included; a leaked count would show here.
    EXPECT_EQ(ClinicalMediaStore::queuedPublications(target), 0);
}

TEST_F(PublicationLockTest, DifferentFilesDoNotWaitForEachOther)
{
    HeldPublication held(target);
    bool ran = false;
    // Runs on the test's own thread while the other file is held. If the two shared a lock this
    // call would never return, since the release comes after it.
    ClinicalMediaStore::withFilePublication(dir.filePath("CLINIC1/P12/2026-12-15/images/other.jpg"), [&] { ran = true; });
    EXPECT_TRUE(ran);
    held.release();
}

TEST_F(PublicationLockTest, ARebindWhileQueuedFailsTheWriteWithoutTouchingTheFile)
{
    ClinicalMediaStore::writeFile(target, kPath, "original");
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Raw stored bytes are kept rather than plaintext. Sealing the same content twice gives
    // different bytes, so equality later proves that the file was not rewritten at all.
    const QByteArray before = f.readAll();
    f.close();

    HeldPublication held(target);
    auto write = std::async(std::launch::async, [&] {
        return thrownMessage<StateError>([&] { ClinicalMediaStore::writeFile(target, kPath, "replacement"); });
    });
    waitUntilQueued(target, 2);
    // The write is already waiting in the queue at this point, so the check that fails it has to
    // happen after its turn comes, not only on entry.
    binding.env->generation += 1;
    held.release();
    EXPECT_EQ(write.get(), "clinical_media_database_changed");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before);

    binding.env->generation += 1;
    // A closed database is reported with its own message, distinct from the one for a changed
    // database.
    binding.env->open = false;
    EXPECT_EQ(thrownMessage<StateError>([&] { ClinicalMediaStore::writeFile(target, kPath, "x"); }),
              "clinical_media_database_unavailable");
}

TEST_F(PublicationLockTest, RestoreExclusionWaitsForQueuedWorkAndRefusesNewcomers)
{
    HeldPublication held(target);
    std::atomic<bool> queuedFinished{false};
    auto queued = std::async(std::launch::async, [&] {
        // Marked from inside the write, while it still holds the file's lock.
        ClinicalMediaStore::writeFile(target, kPath, "queued before the restore",
                                      {{}, [&](const QString&) { queuedFinished = true; }});
    });
    waitUntilQueued(target, 2);

    std::promise<void> exclusionStarted;
    std::atomic<bool> sawQueuedDone{false};
    auto restore = std::async(std::launch::async, [&] {
        ClinicalMediaStore::withRestoreExclusion([&] {
            sawQueuedDone = queuedFinished.load();
            // While the exclusion is active, newcomers get an error at once instead of waiting.
            // Waiting would deadlock here, because these calls are made from inside the exclusion
            // itself. A nested exclusion is refused in the same way.
            EXPECT_EQ(thrownMessage<StateError>([&] { ClinicalMediaStore::writeFile(target, kPath, "late"); }),
                      "clinical_media_restore_in_progress");
            EXPECT_EQ(thrownMessage<StateError>([&] { ClinicalMediaStore::withRemoteMutation(kPath, [] {}); }),
                      "clinical_media_restore_in_progress");
            EXPECT_EQ(thrownMessage<StateError>([&] { ClinicalMediaStore::withRestoreExclusion([] {}); }),
                      "clinical_media_restore_in_progress");
        });
    });
    // The exclusion is set at once, before the queued work has run.
    while (!thrownMessage<StateError>([&] { ClinicalMediaStore::withRemoteMutation("probe", [] {}); })
                .contains("restore"))
        std::this_thread::yield();
    // Released only after a probe has been refused, so the exclusion is known to be set while the
    // earlier write is still queued. That write was admitted before and must still complete.
    held.release();
    queued.get();
    restore.get();
    EXPECT_TRUE(sawQueuedDone);
    // Cleared afterwards; a pending restore recovery refuses as well.
    ClinicalMediaStore::withFilePublication(target, [] {});
    binding.env->recovery = true;
    EXPECT_EQ(thrownMessage<StateError>([&] { ClinicalMediaStore::withFilePublication(target, [] {}); }),
              "clinical_media_restore_in_progress");
    // The recovery flag is still set, yet the empty path is what gets reported: the argument is
    // checked before the restore state.
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { ClinicalMediaStore::withRemoteMutation(QString(), [] {}); }),
              "must not be empty");
}
} // namespace
