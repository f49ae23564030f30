/*
 * Keeps one trusted signing key per device id in memory, guarded by a mutex so that threads can
 * register and look up keys at once. Nothing is written to storage, so the map starts empty in
 * each process.
 */
#include "services/clinical_resources/clinical_resource_capability_local_trust.h"

ClinicalResourceCapabilityLocalTrust& ClinicalResourceCapabilityLocalTrust::shared()
{
    static ClinicalResourceCapabilityLocalTrust trust;
    return trust;
}

void ClinicalResourceCapabilityLocalTrust::registerKey(std::int64_t authorizationRevision,
                                                       const ClinicalResourceCapabilityKeyBundle& bundle,
                                                       const QString& deviceId, std::int64_t keyEpoch)
{
    std::lock_guard lock(_mutex);
    // An existing entry is replaced without comparing generation, epoch or revision: the last
    // registration wins.
    _keys.insert(deviceId, {deviceId, bundle.signingKeyId, bundle.keyGeneration, bundle.signingPublicKey, keyEpoch,
                            authorizationRevision});
}

std::optional<ClinicalResourceCapabilityTrustedKey> ClinicalResourceCapabilityLocalTrust::forDevice(
    const QString& deviceId) const
{
    std::lock_guard lock(_mutex);
    const auto it = _keys.constFind(deviceId);
    if (it == _keys.constEnd())
        return std::nullopt;
    // Returns a copy made while the lock is held, so a later registerKey or clear cannot change
    // what the caller has.
    return *it;
}

void ClinicalResourceCapabilityLocalTrust::clear()
{
    std::lock_guard lock(_mutex);
    _keys.clear();
}
