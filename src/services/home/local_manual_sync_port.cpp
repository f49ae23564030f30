#include "services/home/local_manual_sync_port.h"

#include "runtime/state_error.h"
#include "services/local_db_service.h"
#include "storage/database.h"

int LocalManualSyncPort::pendingDriveEventCount()
{
    const std::shared_ptr<Database> db = _db.database();
    if (!db)
        return 0;
    return int(db->queryValue(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE status = 'pending'")).toInteger());
}

ManualSyncPort::DriveManualSyncResult LocalManualSyncPort::forceManualSync()
{
    throw StateError(QStringLiteral("Connect Google Drive before syncing."));
}
