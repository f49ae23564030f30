#pragma once

#include <QString>

// The hosted side of this device, as forgetting or resetting its identity reaches it: whether
// the build has the hosted registry, the release of this device's row there, the report of
// this device's Drive account, and the hosted data sync's in-memory caches.
class LocalDbHostedServices {
public:
    virtual ~LocalDbHostedServices() = default;
    virtual bool isHostedBackendConfigured() = 0;
    // Throws when the registry was not told.
    virtual void releaseHostedDevice(const QString& clinicCode, const QString& deviceId) = 0;
    // Whether the registry was told.
    virtual bool reportDriveAccount(const QString& accountEmail) = 0;
    virtual void clearHostedSyncCaches() = 0;
};
