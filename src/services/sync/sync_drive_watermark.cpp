#include "services/sync/sync_drive_watermark.h"

#include "storage/database.h"

void SyncDriveWatermark::install(Database& db)
{
    db.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS sync_drive_watermark (entity_type TEXT NOT NULL, entity_id TEXT "
                              "NOT NULL, version TEXT NOT NULL, payload_hash TEXT NOT NULL, event_id TEXT NOT NULL, "
                              "uploaded_at TEXT NOT NULL, PRIMARY KEY (entity_type, entity_id))"));
}
