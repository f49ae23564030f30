#pragma once

#include "services/local_db/local_db_hosted_services.h"

#include <memory>
#include <mutex>

class RegistryCloudDevices;
class RegistryRuntimeHolders;

// The hosted side the database service reaches when this device forgets or resets its
// identity: the build's hosted registry setting, the device release through the registry
// runtime's administration (signed with the device key; RegistrySetupUnavailable
// "not_configured" while none is published), this device's Drive account reported through the
// registry's device calls (false until the screens' composition hands them over) and the hosted
// data sync's caches. Thread-safe.
class RegistryDeviceCalls final : public LocalDbHostedServices {
public:
    RegistryDeviceCalls(bool hostedConfigured, RegistryRuntimeHolders& holders);

    // The registry's device calls, once the screens' composition has built them (none: the
    // report answers false).
    void setCloudDevices(std::shared_ptr<RegistryCloudDevices> devices);
    std::shared_ptr<RegistryCloudDevices> cloudDevices();

    bool isHostedBackendConfigured() override { return _hosted; }
    // The device and its clinic are the registry credential's; the local ids are not sent.
    void releaseHostedDevice(const QString& clinicCode, const QString& deviceId) override;
    bool reportDriveAccount(const QString& accountEmail) override;
    void clearHostedSyncCaches() override;

private:
    const bool _hosted;
    RegistryRuntimeHolders& _holders;
    std::mutex _mutex;
    std::shared_ptr<RegistryCloudDevices> _devices;
};
