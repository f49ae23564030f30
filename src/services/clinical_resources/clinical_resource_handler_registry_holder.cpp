/*
 * Builds the registry on first need, keeps it under a mutex and hands it out as a shared pointer,
 * so callers keep theirs when clear() drops the holder's.
 */
#include "services/clinical_resources/clinical_resource_handler_registry_holder.h"

#include "services/dental/dental_clinical_resource_readers.h"

ClinicalResourceHandlerRegistryHolder::ClinicalResourceHandlerRegistryHolder(Factory factory)
    : _factory(std::move(factory))
{
}

std::shared_ptr<const ClinicalResourceHandlerRegistry> ClinicalResourceHandlerRegistryHolder::current()
{
    // Held while the factory runs, so concurrent callers share one build. The factory must not
    // call back into this holder: std::mutex is not recursive.
    std::lock_guard lock(_mutex);
    if (!_registry) {
        _registry = _factory();
        ++_builds;
    }
    return _registry;
}

ClinicalCanonicalWriter ClinicalResourceHandlerRegistryHolder::resolveCanonicalWriter(SyncEntityType entityType)
{
    const auto registry = current();
    return registry ? registry->resolveCanonicalWriter(entityType) : ClinicalCanonicalWriter();
}

void ClinicalResourceHandlerRegistryHolder::clear()
{
    // Declared outside the locked block so that a registry released here is destroyed after the
    // mutex is unlocked.
    std::shared_ptr<const ClinicalResourceHandlerRegistry> dropped;
    {
        std::lock_guard lock(_mutex);
        dropped.swap(_registry);
    }
}

bool ClinicalResourceHandlerRegistryHolder::holdsRegistry() const
{
    std::lock_guard lock(_mutex);
    return bool(_registry);
}

quint64 ClinicalResourceHandlerRegistryHolder::builds() const
{
    std::lock_guard lock(_mutex);
    return _builds;
}

ClinicalResourceHandlerRegistryHolder& ClinicalResourceHandlerRegistryHolder::process()
{
    static ClinicalResourceHandlerRegistryHolder holder(&DentalClinicalResourceReaders::productionRegistry);
    return holder;
}
