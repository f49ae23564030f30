/*
 * Runs ManualSyncRun::run against a scripted port and checks the sentence, tone and failed flag
 * that come back. A case sets fields on the port before the run; during the run the port answers
 * from those fields and records what was asked of it, so the outcome and the order of steps can
 * both be checked. Further tests convert a drain report by itself, and hold a step on a gate so
 * that it outlasts its limit. Ports and gates are shared pointers because a step that timed out
 * goes on in the background after the run has returned.
 */
#include "runtime/state_error.h"
#include "services/home/home_media_recovery_sync_outcome.h"
#include "services/home/manual_sync_run.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

// A scripted Drive, LAN and media queue.
struct ScriptedPort final : ManualSyncPort {
    // The defaults describe a run with nothing to do: Drive reachable, no rows pending, two peers
    // and an empty drain. A case changes just the fields it is about, so the first case of the
    // table shows the plain sentence.
    bool driveOk = true;
    std::optional<QString> lastError;
    // Successive answers to the pending count. {2, 0} means two rows waited before the Drive sync
    // and none after it; a read past the end gives 0, because QList::value returns a default int
    // there.
    QList<int> pending{0, 0};  // before, after
    DriveManualSyncResult result;
    // Null means no failure. An exception_ptr keeps the thrown type, so the run can tell a
    // ManualSyncTimedOut from a StateError.
    std::exception_ptr syncFailure;
    int peers = 2;
    int broadcasts = 0;
    MediaRecoveryDrainReport drain;
    bool drainThrows = false;
    int pendingReads = 0;
    int held = 0;
    QStringList steps;  // the device-list read and the Drive sync, in the order they ran

    void readDeviceList() override { steps << QStringLiteral("device list"); }
    int heldForUnknownDevices() override { return held; }

    bool ensureDriveAccess() override { return driveOk; }
    std::optional<QString> lastDriveError() override { return lastError; }
    // The index moves on with each call, so an additional read of the count by the run would shift
    // which answer counts as "after".
    int pendingDriveEventCount() override { return pending.value(pendingReads++); }
    // Runs inside forceManualSync before its result or failure is handed back; blocking here makes
    // the Drive step outlast its limit. Left empty, nothing runs.
    std::function<void()> sync;
    DriveManualSyncResult forceManualSync() override
    {
        // Noted before the hook and the rethrow, so a Drive sync that fails still counts as
        // started. The two table cases with a syncFailure depend on this when the steps are
        // compared.
        steps << QStringLiteral("drive");
        if (sync)
            sync();
        if (syncFailure)
            std::rethrow_exception(syncFailure);
        return result;
    }
    std::function<void()> discovery;
    void triggerDiscovery() override
    {
        if (discovery)
            discovery();
    }
    int broadcastUpdate(const QString& type, const JsonObject&) override
    {
        EXPECT_EQ(type, QStringLiteral("sync_pulse"));
        ++broadcasts;
        // The number of peers reached. With 0 the run leaves out "Active devices notified."
        return peers;
    }
    MediaRecoveryDrainReport drainMediaRecoveryQueue(int limit) override
    {
        EXPECT_EQ(limit, 25);
        // A drain that throws must not end the run: the table expects a warning with a general
        // sentence, and the text "drain_failed" does not appear in it.
        if (drainThrows)
            throw StateError(QStringLiteral("drain_failed"));
        return drain;
    }
};

using Tone = ManualSyncRun::Tone;

}  // namespace

// Messages are compared whole, which also fixes the order of their parts: the Drive sentence,
// seeded rows, the LAN notice, then media recovery or held records.
TEST(ManualSyncRun, EverySentence)
{
    struct Case {
        const char* name;
        std::function<void(ScriptedPort&)> script;
        const char* message;
        Tone tone;
    };
    // The first sentence depends on more than the Drive result. With applied and scanned both 0,
    // pending {2, 0} still reads "Sync complete", since two rows left the queue, while {1, 1}
    // reads "Sync checked" with 1 pending upload. A failed Drive file or unfinished media work
    // turns the tone to warning.
    const Case cases[] = {
        {"nothing at all", [](ScriptedPort&) {}, "Sync checked: no new Drive changes. Active devices notified.", Tone::success},
        {"nothing, no peer reached", [](ScriptedPort& p) { p.peers = 0; }, "Sync checked: no new Drive changes.", Tone::success},
        {"two pending before, none after", [](ScriptedPort& p) { p.pending = {2, 0}; },
         "Sync complete: 0 applied, 0 scanned. Active devices notified.", Tone::success},
        {"applied and scanned",
         [](ScriptedPort& p) {
             p.result.applied = 3;
             p.result.scanned = 5;
         },
         "Sync complete: 3 applied, 5 scanned. Active devices notified.", Tone::success},
        {"one row still pending", [](ScriptedPort& p) { p.pending = {1, 1}; },
         "Sync checked: 0 applied, 0 scanned, 1 pending upload. Active devices notified.", Tone::success},
        {"one Drive file failed", [](ScriptedPort& p) { p.result.failed = 1; },
         "Sync needs attention: 0 applied, 1 failed, 0 scanned. Active devices notified.", Tone::warning},
        {"three baseline rows", [](ScriptedPort& p) { p.result.seededRows = 3; },
         "Sync checked: no new Drive changes. Seeded 3 local records. Active devices notified.", Tone::success},
        {"drain stopped for want of a transport",
         [](ScriptedPort& p) {
             // Stopping early outranks the count: four files are retrying, yet the sentence speaks
             // of the missing transport and not of 4 files that remain queued.
             p.drain.retrying = 4;
             p.drain.stoppedEarly = true;
         },
         "Sync needs attention: 0 applied, 0 failed, 0 scanned. Active devices notified. Media recovery is waiting for an "
         "authorised transport. Open Sync diagnostics when a connection is available.",
         Tone::warning},
        {"drain throws", [](ScriptedPort& p) { p.drainThrows = true; },
         "Sync needs attention: 0 applied, 0 failed, 0 scanned. Active devices notified. Media recovery could not be "
         "completed; clinical files may still be waiting. Open Sync diagnostics.",
         Tone::warning},
        {"files parked", [](ScriptedPort& p) { p.drain.gaveUp = 2; },
         "Sync needs attention: 0 applied, 0 failed, 0 scanned. Active devices notified. 2 clinical file(s) are parked "
         "after repeated failures. Open Sync diagnostics to retry them.",
         Tone::warning},
        {"files still queued", [](ScriptedPort& p) { p.drain.retrying = 3; },
         "Sync needs attention: 0 applied, 0 failed, 0 scanned. Active devices notified. 3 clinical file(s) remain queued "
         "for media recovery.",
         Tone::warning},
        {"files recovered", [](ScriptedPort& p) { p.drain.recovered = 2; },
         "Sync checked: no new Drive changes. Active devices notified. Recovered 2 file(s).", Tone::success},
        {"one record of a device not yet on the list", [](ScriptedPort& p) { p.held = 1; },
         "Sync checked: no new Drive changes. Active devices notified. 1 record waits until this device's list of clinic "
         "devices includes the device that sent it.",
         Tone::success},
        {"records of a device not yet on the list",
         [](ScriptedPort& p) {
             // Held records add a sentence but leave the tone at success. The pending drop from 1
             // to 0 and the 2 scanned rows give "Sync complete", and a count above one takes the
             // plural wording.
             p.held = 4;
             p.result.scanned = 2;
             p.pending = {1, 0};
         },
         "Sync complete: 0 applied, 2 scanned. Active devices notified. 4 records wait until this device's list of clinic "
         "devices includes the device that sent them.",
         Tone::success},
        {"Drive not connected", [](ScriptedPort& p) { p.driveOk = false; },
         "Sync failed: Connect Google Drive before syncing.", Tone::danger},
        {"Drive not connected with its own sentence",
         [](ScriptedPort& p) {
             p.driveOk = false;
             // The port's own error text replaces the default "Connect Google Drive before
             // syncing."
             p.lastError = QStringLiteral("Google Drive permission could not be confirmed on this device.");
         },
         "Sync failed: Google Drive permission could not be confirmed on this device.", Tone::danger},
        {"Drive sync timed out", [](ScriptedPort& p) { p.syncFailure = std::make_exception_ptr(ManualSyncTimedOut()); },
         "Sync failed: Sync timed out. Check internet/Drive connection and try again.", Tone::danger},
        {"Drive sync state failure",
         [](ScriptedPort& p) { p.syncFailure = std::make_exception_ptr(StateError(QStringLiteral("Drive sync is not initialized."))); },
         "Sync failed: Drive sync is not initialized.", Tone::danger},
    };
    for (const Case& c : cases) {
        // A new port for each case, so that the counters and the list of steps start empty.
        const auto shared = std::make_shared<ScriptedPort>();
        ScriptedPort& port = *shared;
        c.script(port);
        const ManualSyncRun::Outcome outcome = ManualSyncRun::run(shared);
        EXPECT_EQ(outcome.message, QString::fromUtf8(c.message)) << c.name;
        EXPECT_EQ(outcome.tone, c.tone) << c.name;
        // Danger and failed go together; a warning is a run that finished and is not marked as
        // failed.
        EXPECT_EQ(outcome.failed, c.tone == Tone::danger) << c.name;
        if (!port.driveOk) {
            EXPECT_EQ(port.broadcasts, 0) << c.name << ": nothing is sent to the LAN";
        } else {
            // The device list is read before Drive, so that a device approved since is admitted.
            EXPECT_EQ(port.steps, (QStringList{QStringLiteral("device list"), QStringLiteral("drive")})) << c.name;
        }
    }
}

// The counts 1, 2 and 3 differ so that a swapped field would show: retrying becomes stillQueued,
// gaveUp becomes parked, and stoppedEarly becomes waitingForTransport. An outcome with nothing set
// has an empty message and so has no sentence to add.
TEST(ManualSyncRun, MediaOutcomeTakesTheDrainReport)
{
    const HomeMediaRecoverySyncOutcome outcome = drainMediaRecoveryForSyncNow([] {
        MediaRecoveryDrainReport r;
        r.recovered = 1;
        r.retrying = 2;
        r.gaveUp = 3;
        r.stoppedEarly = true;
        return r;
    });
    EXPECT_EQ(outcome.recovered, 1);
    EXPECT_EQ(outcome.stillQueued, 2);
    EXPECT_EQ(outcome.parked, 3);
    EXPECT_TRUE(outcome.waitingForTransport);
    EXPECT_FALSE(outcome.failed);
    EXPECT_TRUE(HomeMediaRecoverySyncOutcome{}.message().isEmpty());
}

namespace {

// A step that does not return until the test releases it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m and never set back, so a step that reaches wait() after the release passes
    // straight through.
    bool open = false;
    void wait()
    {
        std::unique_lock lock(m);
        // The predicate covers spurious wake-ups as well as a release that came before the wait.
        cv.wait(lock, [this] { return open; });
    }
    void release()
    {
        {
            // The flag changes under the lock, so a waiter cannot miss the notification between
            // testing the flag and going to sleep. The lock is dropped before notifying so that
            // the woken thread can take it.
            std::lock_guard lock(m);
            open = true;
        }
        cv.notify_all();
    }
};

}  // namespace

// The two steps differ when they are late: a late Drive sync fails the run, a late discovery is
// passed over. An exception from discovery is not treated as lateness and does fail the run. In
// Limits the Drive limit comes first and the discovery limit second.
TEST(ManualSyncRun, StepsPastTheirLimits)
{
    // Only the step that is held gets a short limit; the other keeps its own, so that a busy
    // machine starting a thread late cannot change the outcome.
    const ManualSyncRun::Limits shortDrive{std::chrono::milliseconds(1), std::chrono::milliseconds(300'000)};
    const ManualSyncRun::Limits shortDiscovery{std::chrono::milliseconds(300'000), std::chrono::milliseconds(1)};
    {
        auto gate = std::make_shared<Gate>();
        auto port = std::make_shared<ScriptedPort>();
        // The gate is captured by value, so the background step keeps it alive even after this
        // block has ended.
        port->sync = [gate] { gate->wait(); };
        const ManualSyncRun::Outcome outcome = ManualSyncRun::run(port, shortDrive);
        EXPECT_EQ(outcome.message, QStringLiteral("Sync failed: Sync timed out. Check internet/Drive connection and try again."));
        EXPECT_EQ(outcome.tone, Tone::danger);
        EXPECT_EQ(port->broadcasts, 0) << "a Drive sync that did not answer sends no pulse";
        gate->release();  // the Drive sync goes on in the background and ends on its own
    }
    {
        auto gate = std::make_shared<Gate>();
        auto port = std::make_shared<ScriptedPort>();
        port->discovery = [gate] { gate->wait(); };
        const ManualSyncRun::Outcome outcome = ManualSyncRun::run(port, shortDiscovery);
        EXPECT_EQ(outcome.message, QStringLiteral("Sync checked: no new Drive changes. Active devices notified."))
            << "discovery that does not answer does not hold the run";
        EXPECT_EQ(port->broadcasts, 1);
        // Without the release the held discovery would wait for ever on its thread.
        gate->release();
    }
    {
        auto port = std::make_shared<ScriptedPort>();
        port->discovery = [] { throw StateError(QStringLiteral("discovery_failed")); };
        const ManualSyncRun::Outcome outcome = ManualSyncRun::run(port);
        EXPECT_EQ(outcome.message, QStringLiteral("Sync failed: discovery_failed")) << "a discovery that fails ends the run";
        EXPECT_EQ(outcome.tone, Tone::danger);
        EXPECT_EQ(port->broadcasts, 0);
    }
}
