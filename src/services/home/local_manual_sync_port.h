#pragma once

#include "services/home/manual_sync_run.h"

class GoogleDriveAuthService;
class GoogleDriveSyncService;
class LocalDbService;
class P2PSyncManager;

// "Sync now" over the program's services: Drive access and the forced Drive sync, the LAN
// facade, the Drive outbox's pending count in the clinic database, and the drain of the media
// recovery queue (none given: nothing to drain), and the read of the admission roster (none
// given: not read).
class LocalManualSyncPort final : public ManualSyncPort {
public:
    using MediaDrain = std::function<MediaRecoveryDrainReport(int limit)>;

    LocalManualSyncPort(LocalDbService& db, GoogleDriveAuthService& driveAuth, GoogleDriveSyncService& drive,
                        P2PSyncManager& lan, MediaDrain mediaDrain = {}, std::function<void()> readDeviceList = {})
        : _db(db), _driveAuth(driveAuth), _drive(drive), _lan(lan), _mediaDrain(std::move(mediaDrain)),
          _readDeviceList(std::move(readDeviceList))
    {
    }
    void readDeviceList() override
    {
        if (_readDeviceList)
            _readDeviceList();
    }
    int heldForUnknownDevices() override;
    bool ensureDriveAccess() override;
    std::optional<QString> lastDriveError() override;
    int pendingDriveEventCount() override;
    DriveManualSyncResult forceManualSync() override;
    void triggerDiscovery() override;
    int broadcastUpdate(const QString& type, const JsonObject& payload) override;
    MediaRecoveryDrainReport drainMediaRecoveryQueue(int limit) override
    {
        return _mediaDrain ? _mediaDrain(limit) : MediaRecoveryDrainReport{};
    }

private:
    LocalDbService& _db;
    GoogleDriveAuthService& _driveAuth;
    GoogleDriveSyncService& _drive;
    P2PSyncManager& _lan;
    MediaDrain _mediaDrain;
    std::function<void()> _readDeviceList;
};
