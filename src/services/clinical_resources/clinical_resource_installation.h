#pragma once

#include "services/clinical_resources/clinical_resource_lifecycle_providers.h"
#include "services/sync/sync_entity_type.h"

class LocalDbInstallerRegistry;
struct LocalDbHooks;

// What the clinical resources put into the rest of the system at start-up, before the
// database opens: their three schema installers (the registry's clinical resource slots) and
// the extension decoder that the sync payload contracts call.
class ClinicalResourceInstallation {
public:
    static void installInto(LocalDbInstallerRegistry& registry);
    // What the database service calls into: the settings store's test of a capability receipt
    // value (signed key, canonical receipt), and the clearing of its handler registry, which
    // drops the registry held for the process so that the next canonical writer lookup builds
    // it again. Start-up passes this to LocalDbService::configureHooks before the first open.
    static void configureHooks(LocalDbHooks& hooks);
    // The canonical writer of an entity type for inbound apply (empty when the type has none),
    // through the process's registry holder.
    static ClinicalCanonicalWriter resolveCanonicalWriter(SyncEntityType entityType);
};
