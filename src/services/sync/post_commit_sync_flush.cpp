#include "services/sync/post_commit_sync_flush.h"

#include "runtime/state_error.h"

PostCommitSyncFlush& PostCommitSyncFlush::shared()
{
    static PostCommitSyncFlush instance;
    return instance;
}

void PostCommitSyncFlush::setDriveFlush(DriveFlush flush)
{
    std::lock_guard lock(_mutex);
    _driveFlush = std::move(flush);
}

void PostCommitSyncFlush::clearDriveFlush()
{
    std::lock_guard lock(_mutex);
    _driveFlush = {};
}

bool PostCommitSyncFlush::hasDriveFlush() const
{
    std::lock_guard lock(_mutex);
    return bool(_driveFlush);
}

void PostCommitSyncFlush::run() const
{
    DriveFlush drive;
    {
        std::lock_guard lock(_mutex);
        drive = _driveFlush;
    }
    // The cloud trigger completes as soon as it is started, so starting it first and then
    // running the Drive flush waits for both.
    triggerCloudProcessing();
    std::optional<QString> error;
    bool failed = false;
    try {
        if (drive)
            error = drive();
    } catch (...) {
        failed = true;
    }
    if (failed || error)
        throw StateError(QStringLiteral("post_commit_sync_failed"));
}
