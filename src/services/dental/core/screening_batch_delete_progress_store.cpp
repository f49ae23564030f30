/*
 * Creates the progress table, either directly through ensureSchema or through the callback that
 * installInto registers under its schema slot.
 */
#include "services/dental/core/screening_batch_delete_progress_store.h"

#include "services/local_db/local_db_installer_registry.h"
#include "storage/database.h"

void ScreeningBatchDeleteProgressStore::ensureSchema(Database& db)
{
    // IF NOT EXISTS leaves a table already present untouched, so editing a column here does not
    // alter existing databases. The CHECK refuses negative offsets.
    db.execute(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS screening_batch_delete_progress ("
        "tenant_namespace TEXT NOT NULL, batch_id TEXT NOT NULL, resource_ids_json TEXT NOT NULL, "
        "next_offset INTEGER NOT NULL DEFAULT 0 CHECK (next_offset >= 0), updated_at TEXT NOT NULL, "
        "PRIMARY KEY (tenant_namespace, batch_id))"));
}

void ScreeningBatchDeleteProgressStore::installInto(LocalDbInstallerRegistry& registry)
{
    registry.install(LocalDbInstallerSlot::screeningBatchDeleteProgressSchema,
                     [](Database& db, const LocalDbInstallerRegistry::Context&) { ensureSchema(db); });
}
