#pragma once

#include "services/home/manual_sync_run.h"

class LocalDbService;

// "Sync now" over what this build has: the Drive outbox's pending count in the clinic
// database; Drive sync and LAN are stand-ins here (UnconfiguredClinicalTransports), so Drive
// access is never confirmed and the run ends in "Sync failed: Connect Google Drive before
// syncing."; LAN reaches no device and the media drain has nothing to drain.
class LocalManualSyncPort final : public ManualSyncPort {
public:
    explicit LocalManualSyncPort(LocalDbService& db) : _db(db) {}
    bool ensureDriveAccess() override { return false; }
    std::optional<QString> lastDriveError() override { return std::nullopt; }
    int pendingDriveEventCount() override;
    DriveManualSyncResult forceManualSync() override;
    void triggerDiscovery() override {}
    int broadcastUpdate(const QString&, const JsonObject&) override { return 0; }
    MediaRecoveryDrainReport drainMediaRecoveryQueue(int) override { return {}; }

private:
    LocalDbService& _db;
};
