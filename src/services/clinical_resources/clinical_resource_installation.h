#pragma once

#include "services/clinical_resources/clinical_resource_lifecycle_providers.h"
#include "services/sync/sync_entity_type.h"

class LocalDbInstallerRegistry;

// What the clinical resources put into the rest of the system at start-up, before the
// database opens: their three schema installers (the registry's clinical resource slots) and
// the extension decoder that the sync payload contracts call.
class ClinicalResourceInstallation {
public:
    static void installInto(LocalDbInstallerRegistry& registry);
    // The canonical writer of an entity type for inbound apply (empty when the type has none),
    // through the process's registry holder.
    static ClinicalCanonicalWriter resolveCanonicalWriter(SyncEntityType entityType);
};
