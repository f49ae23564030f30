/*
 * Forwards start-up wiring and writer lookup to the classes that do the work, and keeps no state.
 */
#include "services/clinical_resources/clinical_resource_installation.h"

#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/clinical_resources/clinical_resource_handler_registry_holder.h"
#include "services/clinical_resources/clinical_resource_schema.h"
#include "services/sync/sync_payload_dependencies.h"

void ClinicalResourceInstallation::installInto(LocalDbInstallerRegistry& registry)
{
    ClinicalResourceSchema::registerInstallers(registry);
    SyncPayloadDependencies::installOpaqueExtensionsDecoder(&ClinicalResourceCodec::decodeOpaqueExtensions);
}

ClinicalCanonicalWriter ClinicalResourceInstallation::resolveCanonicalWriter(SyncEntityType entityType)
{
    // Asks the holder on each call instead of keeping a writer, so a lookup after clear() rebuilds
    // the registry.
    return ClinicalResourceHandlerRegistryHolder::process().resolveCanonicalWriter(entityType);
}
