#pragma once

#include <memory>

class ClinicalTransportAuthorization;
class ExternalUrlLauncher;
class GoogleDriveAuthService;
class LocalDbService;
class P2PSyncManager;
class RegistryRuntime;
class SerializedSecureStorage;
struct GoogleDriveSettings;
struct GoogleSignInSettings;

// Connects this device's Drive access to the program: the consent record in secure storage, the
// connection's settings in the settings store, the transport lease, the registry's Google sign-in
// (restored silently, or in the browser when a person presses "Connect") and, when the build
// carries a desktop client, Google's desktop sign-in, whose refresh token both renews the Drive
// token and lets a restored registry session carry one. Without a registry runtime nothing is
// installed and Drive stays unconnected.
class DriveAccessWiring {
public:
    DriveAccessWiring() = delete;

    static void install(GoogleDriveAuthService& drive, LocalDbService& db, std::shared_ptr<SerializedSecureStorage> storage,
                        ClinicalTransportAuthorization& authorization, const std::shared_ptr<RegistryRuntime>& runtime,
                        const GoogleSignInSettings& signIn, const GoogleDriveSettings& settings,
                        std::shared_ptr<ExternalUrlLauncher> browser);
    // The clinic's devices on one Drive account: this device's row of the device table (and the
    // registry, through the database's hook), the announcement to the LAN peers and on the app
    // event bus. Drive access records every stored or cleared account through it.
    static void installAccountCoordinator(LocalDbService& db, P2PSyncManager* lan);
};
