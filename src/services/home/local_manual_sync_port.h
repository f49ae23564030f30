#pragma once

#include "services/home/manual_sync_run.h"

class GoogleDriveAuthService;
class GoogleDriveSyncService;
class LocalDbService;
class P2PSyncManager;

// "Sync now" over the program's services: Drive access and the forced Drive sync, the LAN
// facade, and the Drive outbox's pending count in the clinic database. This build keeps no
// media recovery queue, so its drain has nothing to recover.
class LocalManualSyncPort final : public ManualSyncPort {
public:
    LocalManualSyncPort(LocalDbService& db, GoogleDriveAuthService& driveAuth, GoogleDriveSyncService& drive,
                        P2PSyncManager& lan)
        : _db(db), _driveAuth(driveAuth), _drive(drive), _lan(lan)
    {
    }
    bool ensureDriveAccess() override;
    std::optional<QString> lastDriveError() override;
    int pendingDriveEventCount() override;
    DriveManualSyncResult forceManualSync() override;
    void triggerDiscovery() override;
    int broadcastUpdate(const QString& type, const JsonObject& payload) override;
    MediaRecoveryDrainReport drainMediaRecoveryQueue(int) override { return {}; }

private:
    LocalDbService& _db;
    GoogleDriveAuthService& _driveAuth;
    GoogleDriveSyncService& _drive;
    P2PSyncManager& _lan;
};
