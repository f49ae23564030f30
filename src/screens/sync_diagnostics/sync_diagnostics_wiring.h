#pragma once

#include "screens/sync_diagnostics/sync_diagnostics_environment.h"

#include <memory>

class GoogleDriveAuthService;
class GoogleDriveSyncService;
class LocalDbMediaRecovery;
class LocalDbService;
class P2PSyncManager;
class RegistryCloudDevices;

// The one place where the running program connects the sync diagnostics screen to its services:
// the database service's refusal, outbox, identity, device and erasure clean-up records, LAN
// sync, Drive access and Drive sync, the hosted device list and the media recovery queue. A
// service the program does not hand in stays an empty port, which the screen reads as
// unavailable.
class SyncDiagnosticsWiring {
public:
    struct Parts {
        P2PSyncManager* lan = nullptr;
        bool registryConfigured = false;
        GoogleDriveAuthService* driveAuth = nullptr;
        GoogleDriveSyncService* drive = nullptr;
        std::shared_ptr<RegistryCloudDevices> cloudDevices;
        // Held weakly: once the queue has closed its counts and its drain are unavailable.
        std::weak_ptr<LocalDbMediaRecovery> mediaRecovery;
    };

    SyncDiagnosticsWiring() = delete;
    static SyncDiagnosticsEnvironment forLocalDb(LocalDbService& db, Parts parts);
};
