/*
 * Hooks the creation of the device's media publication table into the localMediaPublications slot
 * of the database installer registry, leaving the registry's context unused.
 */
#include "services/media/clinical_media_installation.h"

#include "services/local_db/local_db_installer_registry.h"
#include "services/media/local_media_publication.h"

void ClinicalMediaInstallation::installInto(LocalDbInstallerRegistry& registry)
{
    registry.install(LocalDbInstallerSlot::localMediaPublications,
                     [](Database& db, const LocalDbInstallerRegistry::Context&) { LocalMediaPublication::install(db); });
}
