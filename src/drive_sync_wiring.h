#pragma once

#include <functional>
#include <memory>

class ClinicalTransportAuthorization;
class GoogleDriveAuthService;
class GoogleDriveSyncService;
class LocalDbService;
class RegistryRuntimeHolders;
class SyncAdmissionRoster;
struct GoogleDriveSettings;

// Gives the program's Drive sync its parts once the registry runtime exists: the Drive client
// over this device's Drive access, the drive-v4 cipher over the registry's epoch keys, the
// timers of the pull schedule and the flush, the admission roster and media recovery's signal
// that remote media changed; and registers the flush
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
                        std::function<void()> remoteMediaChanged = nullptr);
    // True unless HALVYRA_LAN_SYNC is "off" (or "0").
    static bool lanSyncEnabled();
};
