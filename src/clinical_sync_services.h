#pragma once

#include "clinical_sync_transports.h"

#include <memory>

class BackgroundLanStartup;
class ClinicalTransportAuthorization;
class GoogleDriveAuthService;
class GoogleDriveSyncService;
class LanSyncLink;
class P2PSyncManager;

// The process's sync services in one place: Drive access and Drive sync, the LAN facade and its
// background start-up, and the two transports the runtime authorization starts and stops. This
// build has no Drive account connection and no LAN sync service: Drive access answers "not
// connected" and the LAN facade reaches no device.
class ClinicalSyncServices {
public:
    // Start-up trace stages saying that this build has no Drive exchange and no LAN service.
    static constexpr const char* kDriveStage = "drive-sync-not-configured";
    static constexpr const char* kLanStage = "lan-sync-not-configured";

    ClinicalSyncServices(ClinicalTransportAuthorization& authorization, ClinicalSyncTransports::LifecycleSource lifecycle,
                         ClinicalSyncTransports::SettingReader settings, std::shared_ptr<LanSyncLink> lan = nullptr);
    ~ClinicalSyncServices();

    GoogleDriveAuthService& driveAuth() const { return *_driveAuth; }
    GoogleDriveSyncService& drive() const { return *_drive; }
    P2PSyncManager& p2p() const { return *_p2p; }
    BackgroundLanStartup& lanStartup() const { return *_lanStartup; }
    ClinicalTransports& transports() const { return *_transports; }

private:
    std::unique_ptr<GoogleDriveAuthService> _driveAuth;
    std::unique_ptr<GoogleDriveSyncService> _drive;
    std::unique_ptr<P2PSyncManager> _p2p;
    std::unique_ptr<BackgroundLanStartup> _lanStartup;
    std::unique_ptr<ClinicalSyncTransports> _transports;
};
