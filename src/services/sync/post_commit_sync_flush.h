#pragma once

#include <QString>
#include <functional>
#include <mutex>
#include <optional>

// What a bulk local write (the patient CSV import) asks of sync once its transaction has
// committed: start the hosted-data processing and the Drive outbox flush together and wait for
// both, so that the new events leave now rather than at the next scheduled flush.
// Hosted-data processing is switched off in this system, so its trigger completes at once. The
// Drive flush is whatever the running Drive sync service registers; while none is registered
// (Drive sync not initialised) the flush completes at once and the events wait in drive_outbox.
class PostCommitSyncFlush {
public:
    // Uploads the pending outbox events; returns an error text, or nothing on success.
    using DriveFlush = std::function<std::optional<QString>()>;

    static PostCommitSyncFlush& shared();

    void setDriveFlush(DriveFlush flush);
    void clearDriveFlush();
    bool hasDriveFlush() const;

    // Runs both and waits for both. Throws StateError "post_commit_sync_failed" when the Drive
    // flush throws or reports an error text; the events stay in the outbox either way.
    void run() const;

private:
    static void triggerCloudProcessing() {}

    mutable std::mutex _mutex;
    DriveFlush _driveFlush;
};
