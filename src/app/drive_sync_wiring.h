#pragma once

#include "services/drive/google_drive_backup_service.h"

#include <functional>
#include <memory>

class ClinicalTransportAuthorization;
class DriveMediaBackupRemote;
class DriveMediaErasurePort;
class GoogleDriveAuthService;
class GoogleDriveSyncService;
class LocalDbService;
class RegistryCloudDevices;
class RegistryHttpClient;
class RegistryRuntimeHolders;
class SyncAdmissionRoster;
struct GoogleDriveSettings;

// Gives the program's Drive sync its parts once the registry runtime exists: the Drive client
// over this device's Drive access, the drive-v4 cipher over the registry's epoch keys, the
// timers of the pull schedule and the flush, the admission roster, media recovery's signal
// that remote media changed and the device-list refresh that a sync pulse from another Drive
// account starts; and registers the flush
// that bulk local writes run after their commit. Without a registry runtime nothing is
// installed and Drive sync stays without parts ("Drive sync is not available in this build.").
//
// The environment variable HALVYRA_LAN_SYNC=off keeps the LAN leg from starting, so that two
// devices on one network converge through Drive alone (see HalvyraStartup).
class DriveSyncWiring {
public:
    DriveSyncWiring() = delete;

    static void install(GoogleDriveSyncService& drive, GoogleDriveAuthService& access, LocalDbService& db,
                        ClinicalTransportAuthorization& authorization, RegistryRuntimeHolders& holders,
                        std::shared_ptr<SyncAdmissionRoster> roster, const GoogleDriveSettings& settings,
                        std::shared_ptr<DriveMediaBackupRemote> mediaBackup,
                        std::shared_ptr<DriveMediaErasurePort> erasure,
                        std::function<void()> remoteMediaChanged = nullptr,
                        std::shared_ptr<RegistryCloudDevices> cloudDevices = nullptr);
    // The refresh a sync pulse from another Drive account starts: this device's registry entry,
    // touched under its stored name ("device_name", as the Settings page touches it), then the
    // clinic's device list; a failure of the one does not keep the other from running.
    static std::function<void()> cloudDevicesRefresh(std::shared_ptr<RegistryCloudDevices> devices, LocalDbService& db);
    // The Drive client's options: the build's Drive origin, and the same authorities the
    // registry's HTTP client trusts (a build against the local stand-in trusts its CA for Drive
    // as well as for the registry and Google sign-in).
    static GoogleDriveBackupService::Options backupOptions(const GoogleDriveSettings& settings,
                                                           const RegistryHttpClient* registryHttp);
    // True unless HALVYRA_LAN_SYNC is "off" (or "0").
    static bool lanSyncEnabled();
};
