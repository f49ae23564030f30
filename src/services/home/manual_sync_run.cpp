/*
 * Carries one sync through a port from start to finish and boils the outcome down to one sentence
 * with a tone. The run calls the port in a fixed order, because the Drive result supplies the
 * pulse payload and the two pending counts must lie on either side of the Drive sync. Two steps
 * run on their own threads under a time limit; the rest run on the calling thread. A finished run
 * is worded by compose, and an exception that ends it by failureText.
 */
#include "services/home/manual_sync_run.h"

#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"

#include <future>
#include <thread>

namespace {

// Runs `step` on its own thread and waits at most `limit` for it. Past the limit the step keeps
// running (it holds the port) and `std::nullopt` comes back; its failure reaches the caller.
template <typename T>
std::optional<T> within(std::chrono::milliseconds limit, const std::shared_ptr<ManualSyncPort>& port,
                        std::function<T(ManualSyncPort&)> step)
{
    // The task is shared between this function and the thread, so returning at the limit does not
    // destroy it while it still runs. The packaged task also catches what the step throws; an
    // exception escaping a detached thread would end the program.
    auto task = std::make_shared<std::packaged_task<T()>>([port, step] { return step(*port); });
    std::future<T> result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    // A future obtained from a packaged task does not block when destroyed, as one from std::async
    // can, so this return really ends the wait.
    if (result.wait_for(limit) != std::future_status::ready)
        return std::nullopt;
    // Rethrows on the caller's thread whatever the step threw.
    return result.get();
}

}  // namespace

QString ManualSyncRun::failureText(const std::exception_ptr& failure)
{
    // Rethrowing a null exception pointer is undefined, so it is answered first.
    if (!failure)
        return QStringLiteral("unknown");
    try {
        // The time-out type derives from std::exception and has to be caught before it, or the
        // user would read "manual_sync_timed_out" instead of the sentence.
        std::rethrow_exception(failure);
    } catch (const ManualSyncTimedOut&) {
        return timedOut();
    } catch (const HalvyraError& e) {
        return e.message();  // the message alone, without its type label
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("unknown");
}

ManualSyncRun::Outcome ManualSyncRun::compose(const ManualSyncPort::DriveManualSyncResult& drive, int pendingBefore,
                                              int pendingAfter, int devicesNotified, const HomeMediaRecoverySyncOutcome& media,
                                              int heldForUnknownDevices)
{
    const QString held =
        heldForUnknownDevices >= 1
            ? QStringLiteral(" ") + QString::number(heldForUnknownDevices)
                  + (heldForUnknownDevices == 1 ? QStringLiteral(" record waits") : QStringLiteral(" records wait"))
                  + QStringLiteral(" until this device's list of clinic devices includes the device that sent ")
                  + (heldForUnknownDevices == 1 ? QStringLiteral("it.") : QStringLiteral("them."))
            : QString();
    const QString seeded = drive.seededRows >= 1
                               ? QStringLiteral(" Seeded ") + QString::number(drive.seededRows) + QStringLiteral(" local records.")
                               : QString();
    const QString notified = devicesNotified >= 1 ? QStringLiteral(" Active devices notified.") : QString();
    // The pieces built here are empty or start with their own space, so they join without
    // separators.
    const QString tail = seeded + notified + media.message() + held;
    const QString applied = QString::number(drive.applied);
    const QString scanned = QString::number(drive.scanned);
    // Attention outranks the pending count: 3 applied, 1 failed and 4 scanned reads "Sync needs
    // attention: 3 applied, 1 failed, 4 scanned." even with uploads waiting. The failed flag stays
    // false because the run itself finished.
    if (drive.failed >= 1 || media.needsAttention())
        return {QStringLiteral("Sync needs attention: ") + applied + QStringLiteral(" applied, ") + QString::number(drive.failed)
                    + QStringLiteral(" failed, ") + scanned + QStringLiteral(" scanned.") + tail,
                Tone::warning, false};
    // An emptied queue counts as work done: 2 pending before, 0 after and nothing scanned is still
    // "Sync complete", not "no new Drive changes".
    if (pendingAfter == 0 && (drive.scanned != 0 || drive.applied != 0 || pendingBefore != 0))
        return {QStringLiteral("Sync complete: ") + applied + QStringLiteral(" applied, ") + scanned + QStringLiteral(" scanned.")
                    + tail,
                Tone::success, false};
    if (pendingAfter == 0)
        return {QStringLiteral("Sync checked: no new Drive changes.") + tail, Tone::success, false};
    return {QStringLiteral("Sync checked: ") + applied + QStringLiteral(" applied, ") + scanned + QStringLiteral(" scanned, ")
                + QString::number(pendingAfter) + QStringLiteral(" pending upload.") + tail,
            Tone::success, false};
}

ManualSyncRun::Outcome ManualSyncRun::run(const std::shared_ptr<ManualSyncPort>& shared, Limits limits)
{
    ManualSyncPort& port = *shared;
    try {
        if (!port.ensureDriveAccess()) {
            const QString last = TextUtils::trim(port.lastDriveError().value_or(QString()));
            throw StateError(last.isEmpty() ? QStringLiteral("Connect Google Drive before syncing.") : last);
        }
        const int before = port.pendingDriveEventCount();
        // A device approved since the list was last read: its records are taken in this sync.
        try {
            // A failed read is dropped, and the Drive sync goes ahead regardless.
            port.readDeviceList();
        } catch (...) {
        }
        const std::optional<DriveManualSyncResult> synced = within<DriveManualSyncResult>(
            limits.driveSync, shared, [](ManualSyncPort& p) { return p.forceManualSync(); });
        if (!synced)
            throw ManualSyncTimedOut();
        const DriveManualSyncResult drive = *synced;
        // Discovery that does not answer in time does not hold the run; one that fails ends it.
        (void)within<bool>(limits.discovery, shared, [](ManualSyncPort& p) {
            // The step returns a value only because std::optional cannot hold void.
            p.triggerDiscovery();
            return true;
        });
        // The pulse is sent without waiting on it: its failure is not the run's.
        int notified = 0;
        try {
            notified = port.broadcastUpdate(QStringLiteral("sync_pulse"), drive.pulse);
        } catch (...) {
        }
        const HomeMediaRecoverySyncOutcome media =
            drainMediaRecoveryForSyncNow([&port] { return port.drainMediaRecoveryQueue(25); });
        const int after = port.pendingDriveEventCount();
        int held = 0;
        try {
            // On failure the count stays 0 and the sentence leaves held records out.
            held = port.heldForUnknownDevices();
        } catch (...) {
        }
        return compose(drive, before, after, notified, media, held);
    } catch (...) {
        return {QStringLiteral("Sync failed: ") + failureText(std::current_exception()), Tone::danger, true};
    }
}
