#pragma once

#include "services/clinical_resources/clinical_resource_handler_registry.h"

#include <QtGlobal>
#include <functional>
#include <memory>
#include <mutex>

// The store's hold on the lifecycle handler registry, through which inbound writes find the
// canonical writer of their entity type.
//
// The registry is built only from built-in tables and the catalogue of this build, so no
// change of authority, session or manifest can make it wrong. Clearing the dental runtime
// (every token refresh, forced auth refresh, manifest rebuild or database rebind) therefore
// only drops the registry held: the next lookup builds it again from the factory. A cleared
// holder never leaves inbound clinical sync without its writers. Thread-safe.
class ClinicalResourceHandlerRegistryHolder {
public:
    using Factory = std::function<std::shared_ptr<const ClinicalResourceHandlerRegistry>()>;

    explicit ClinicalResourceHandlerRegistryHolder(Factory factory);

    // The registry held, built first when there is none (the factory's failure propagates and
    // leaves the holder empty).
    std::shared_ptr<const ClinicalResourceHandlerRegistry> current();
    // Empty when the type has no canonical writer.
    ClinicalCanonicalWriter resolveCanonicalWriter(SyncEntityType entityType);
    // Drops the registry held; the next lookup rebuilds it.
    void clear();

    bool holdsRegistry() const;
    // How many registries the factory has built.
    quint64 builds() const;

    // The process's holder, over the production registry of the dental readers.
    static ClinicalResourceHandlerRegistryHolder& process();

private:
    Factory _factory;
    mutable std::mutex _mutex;
    std::shared_ptr<const ClinicalResourceHandlerRegistry> _registry;
    quint64 _builds = 0;
};
