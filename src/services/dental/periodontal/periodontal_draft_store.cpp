/*
 * Creates the draft table and registers that step with the installer. IF NOT EXISTS lets the
 * script run again on a database that has the table, but a column list changed here would not
 * reach such a table.
 */
#include "services/dental/periodontal/periodontal_draft_store.h"

#include "services/local_db/local_db_installer_registry.h"
#include "storage/database.h"

void PeriodontalDraftStore::ensureSchema(Database& db)
{
    db.executeScript(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS periodontal_exam_drafts (patient_id TEXT NOT NULL, draft_id TEXT NOT NULL, "
        "payload_json TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (patient_id, draft_id));"));
}

void PeriodontalDraftStore::installInto(LocalDbInstallerRegistry& registry)
{
    registry.install(LocalDbInstallerSlot::periodontalDraftSchema,
                     [](Database& db, const LocalDbInstallerRegistry::Context&) { ensureSchema(db); });
}
