#pragma once

#include "screens/settings/settings_environment.h"

#include <functional>
#include <memory>

class GoogleDriveAuthService;
class LocalDbService;
class P2PSyncManager;

// The one place where the running program connects the Settings page and the doctor profile
// screen to its services.
class SettingsWiring {
public:
    struct Parts {
        // Local-network sync, stopped by log-out and forgetting (may be null).
        P2PSyncManager* lan = nullptr;
        bool registryRuntime = false;
        // This device's Drive access (may be null: the Drive card then reads "Checking").
        GoogleDriveAuthService* driveAuth = nullptr;
        // The Drive client's cached token and last error, cleared by the Drive setup reset (the
        // token also by forgetting the device); each may be empty.
        std::function<void()> clearDriveToken;
        std::function<void()> clearDriveError;
        // Touches this device's registry entry on every load (may be empty).
        std::function<void(const QString& deviceName)> touchRegistryDevice;
        // Releases this installation's own record of its registry binding (may be empty).
        std::function<void()> releaseLocalRegistryBinding;
        // The registry and Google calls of the clinic account move (null: not in this build).
        std::shared_ptr<SettingsAccountMove::Port> accountMove;
        // The LAN offer of a file at a relative path (may be empty).
        std::function<void(const QString&)> offerFileToPeers;
        // The registry side of "Request account deletion" (may be empty: no account).
        std::function<AccountDeletionHelp::Registry()> accountDeletion;
    };

    SettingsWiring() = delete;
    static SettingsEnvironment forLocalDb(LocalDbService& db, Parts parts);
    static SettingsEnvironment forLocalDb(LocalDbService& db) { return forLocalDb(db, Parts()); }
};
