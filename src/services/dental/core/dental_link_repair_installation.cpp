/*
 * Fills two registry slots with callbacks that each hand the opened database to one store's
 * ensureSchema, so the table definitions stay with the stores.
 */
#include "services/dental/core/dental_link_repair_installation.h"

#include "services/dental/core/sqlite_dental_appointment_link_repair_store.h"
#include "services/dental/core/sqlite_dental_specialty_link_repair_store.h"
#include "services/local_db/local_db_installer_registry.h"

// The lambdas capture nothing and ignore the context, so they stay valid after this call returns.
void DentalLinkRepairInstallation::installInto(LocalDbInstallerRegistry& registry)
{
    registry.install(LocalDbInstallerSlot::dentalAppointmentLinkRepairSchema,
                     [](Database& db, const LocalDbInstallerRegistry::Context&) {
                         SqliteDentalAppointmentLinkRepairStore::ensureSchema(db);
                     });
    registry.install(LocalDbInstallerSlot::dentalSpecialtyLinkRepairSchema,
                     [](Database& db, const LocalDbInstallerRegistry::Context&) {
                         SqliteDentalSpecialtyLinkRepairStore::ensureSchema(db);
                     });
}
