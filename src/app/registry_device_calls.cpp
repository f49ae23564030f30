#include "app/registry_device_calls.h"

#include "app/registry_runtime_wiring.h"
#include "services/device_setup/registry_cloud_devices.h"
#include "services/registry/registry_administration_services.h"
#include "services/registry/registry_device_release.h"
#include "services/registry/registry_setup_unavailable.h"
#include "services/sync/cloud_sync_service.h"

RegistryDeviceCalls::RegistryDeviceCalls(bool hostedConfigured, RegistryRuntimeHolders& holders)
    : _hosted(hostedConfigured), _holders(holders)
{
}

void RegistryDeviceCalls::setCloudDevices(std::shared_ptr<RegistryCloudDevices> devices)
{
    std::lock_guard lock(_mutex);
    _devices = std::move(devices);
}

std::shared_ptr<RegistryCloudDevices> RegistryDeviceCalls::cloudDevices()
{
    std::lock_guard lock(_mutex);
    return _devices;
}

void RegistryDeviceCalls::releaseHostedDevice(const QString&, const QString&)
{
    const std::shared_ptr<RegistryAdministrationServices> administration = _holders.administration();
    if (!administration || !administration->release)
        throw RegistrySetupUnavailable(QStringLiteral("not_configured"));
    administration->release->release();
}

bool RegistryDeviceCalls::reportDriveAccount(const QString& accountEmail)
{
    std::shared_ptr<RegistryCloudDevices> devices;
    {
        std::lock_guard lock(_mutex);
        devices = _devices;
    }
    return devices && devices->updateCurrentDeviceGoogleDriveAccount(accountEmail);
}

// The hosted data sync is off: its caches are always empty, and clearing them never fails.
void RegistryDeviceCalls::clearHostedSyncCaches() { CloudSyncService().clearLocalWebCaches(); }
