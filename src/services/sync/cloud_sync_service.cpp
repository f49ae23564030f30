/*
 * Guards one flag and five hash maps with a single mutex, so `cachedEntries` cannot count a
 * half-finished clear. The mutex is not recursive: a method holding it must not call another that
 * locks it.
 */
#include "services/sync/cloud_sync_service.h"

void CloudSyncService::initialize()
{
    std::lock_guard lock(_mutex);
    _initialized = true;
}

void CloudSyncService::dispose()
{
    std::lock_guard lock(_mutex);
    _initialized = false;
}

bool CloudSyncService::isInitialized() const
{
    std::lock_guard lock(_mutex);
    return _initialized;
}

void CloudSyncService::clearLocalWebCaches() noexcept
{
    std::lock_guard lock(_mutex);
    _patients.clear();
    _visits.clear();
    _bills.clear();
    _appointments.clear();
    _settings.clear();
}

int CloudSyncService::cachedEntries() const
{
    std::lock_guard lock(_mutex);
    return int(_patients.size() + _visits.size() + _bills.size() + _appointments.size() + _settings.size());
}
