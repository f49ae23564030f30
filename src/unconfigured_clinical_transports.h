#pragma once

#include "clinical_transports.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

class DefaultRegistryLifecycleCoordinator;

// The transports of a build whose Drive sync and LAN sync are not configured yet. Starting Drive
// fails with StateError "drive_sync_not_configured" (so a confirmed pass never reports sync as
// running); starting LAN checks the registry wiring and the lease as the real start does and, with a
// clinic group, reports "lan_sync_not_configured" to its log instead of starting. Stops do nothing.
class UnconfiguredClinicalTransports final : public ClinicalTransports {
public:
    static constexpr const char* kDriveStage = "drive-sync-not-configured";
    static constexpr const char* kLanStage = "lan-sync-not-configured";

    using LifecycleSource = std::function<std::shared_ptr<DefaultRegistryLifecycleCoordinator>()>;
    using SettingReader = std::function<std::optional<QString>(const QString& key)>;

    UnconfiguredClinicalTransports(LifecycleSource lifecycle, SettingReader settings);

    void initializeDrive() override;
    void initializeLan() override;
    void stopLan() override {}
    void stopDrive() override {}

private:
    LifecycleSource _lifecycle;
    SettingReader _settings;
};
