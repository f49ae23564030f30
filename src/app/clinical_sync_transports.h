#pragma once

#include "app/clinical_transports.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

class BackgroundLanStartup;
class DefaultRegistryLifecycleCoordinator;
class GoogleDriveSyncService;

// The program's two transports. Drive: the Drive sync service, started under the transport
// authorization (a device with no Drive account connected is started and has nothing to sync).
// LAN: checks the registry wiring and a fresh lease, then starts the background LAN start-up
// for the clinic group without waiting; without a clinic group LAN does not start and Drive
// keeps running. Hosted data storage is off in this system, so no cloud sync service runs
// beside Drive.
class ClinicalSyncTransports final : public ClinicalTransports {
public:
    using LifecycleSource = std::function<std::shared_ptr<DefaultRegistryLifecycleCoordinator>()>;
    using SettingReader = std::function<std::optional<QString>(const QString& key)>;

    ClinicalSyncTransports(LifecycleSource lifecycle, SettingReader settings, GoogleDriveSyncService& drive,
                           BackgroundLanStartup& lan);

    void initializeDrive() override;
    void initializeLan() override;
    void stopLan() override;
    void stopDrive() override;

private:
    LifecycleSource _lifecycle;
    SettingReader _settings;
    GoogleDriveSyncService& _drive;
    BackgroundLanStartup& _lan;
};
