#pragma once

#include "clinical_sync_transports.h"

#include <atomic>
#include <functional>
#include <memory>

class BackgroundLanStartup;
class ClinicalTransportAuthorization;
class DeviceKeyGateway;
class ProtocolV2Crypto;
class SyncAdmissionRoster;
class GoogleDriveAuthService;
class GoogleDriveSyncService;
class LanSyncLink;
class P2PSyncManager;

// The process's sync services in one place: Drive access and Drive sync, the LAN facade and its
// background start-up, and the two transports the runtime authorization starts and stops. This
// build has no Drive account connection: Drive access answers "not connected". Given the
// admission roster and the device keys, the LAN facade runs over the LAN sync service (the
// device's registry id, local id and clinic code are read from the settings at each start).
class ClinicalSyncServices {
public:
    // Start-up trace stages saying that this build has no Drive exchange and no LAN service.
    static constexpr const char* kDriveStage = "drive-sync-not-configured";
    static constexpr const char* kLanStage = "lan-sync-not-configured";

    ClinicalSyncServices(ClinicalTransportAuthorization& authorization, ClinicalSyncTransports::LifecycleSource lifecycle,
                         ClinicalSyncTransports::SettingReader settings, std::shared_ptr<LanSyncLink> lan = nullptr);
    struct LanParts {
        std::shared_ptr<SyncAdmissionRoster> roster;
        std::shared_ptr<DeviceKeyGateway> deviceKeys;
    };
    // The program's composition: LAN sync over the roster and the device keys.
    ClinicalSyncServices(ClinicalTransportAuthorization& authorization, ClinicalSyncTransports::LifecycleSource lifecycle,
                         ClinicalSyncTransports::SettingReader settings, LanParts lan);
    ~ClinicalSyncServices();

    GoogleDriveAuthService& driveAuth() const { return *_driveAuth; }
    GoogleDriveSyncService& drive() const { return *_drive; }
    P2PSyncManager& p2p() const { return *_p2p; }
    BackgroundLanStartup& lanStartup() const { return *_lanStartup; }
    ClinicalTransports& transports() const { return *_transports; }

    // The LAN sync service when this composition has one (null otherwise).
    const std::shared_ptr<LanSyncLink>& lan() const { return _lan; }

private:
    void compose(ClinicalTransportAuthorization& authorization, ClinicalSyncTransports::LifecycleSource lifecycle,
                 ClinicalSyncTransports::SettingReader settings);

    std::unique_ptr<ProtocolV2Crypto> _crypto;
    std::atomic<P2PSyncManager*> _p2pSlot{nullptr};
    std::function<bool()> _localAdministrator;
    std::shared_ptr<LanSyncLink> _lan;
    std::unique_ptr<GoogleDriveAuthService> _driveAuth;
    std::unique_ptr<GoogleDriveSyncService> _drive;
    std::unique_ptr<P2PSyncManager> _p2p;
    std::unique_ptr<BackgroundLanStartup> _lanStartup;
    std::unique_ptr<ClinicalSyncTransports> _transports;
};
