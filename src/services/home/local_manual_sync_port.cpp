#include "services/home/local_manual_sync_port.h"

#include "services/drive/google_drive_auth_service.h"
#include "services/drive/google_drive_sync_service.h"
#include "services/lan/p2p_sync_manager.h"
#include "services/local_db/local_db_service.h"
#include "storage/database.h"

bool LocalManualSyncPort::ensureDriveAccess()
{
    return _driveAuth.ensureAccessToken(true);
}

std::optional<QString> LocalManualSyncPort::lastDriveError()
{
    return _driveAuth.lastError();
}

int LocalManualSyncPort::pendingDriveEventCount()
{
    const std::shared_ptr<Database> db = _db.database();
    if (!db)
        return 0;
    // Every row this device still owes Drive: pending, parked as failed, or held by a
    // bootstrap. Rows applied from other devices are kept as "uploaded" history and never
    // count, so "Sync complete" is said only when nothing of this device is left.
    return int(db->queryValue(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE status <> 'uploaded'")).toInteger());
}

ManualSyncPort::DriveManualSyncResult LocalManualSyncPort::forceManualSync()
{
    return _drive.forceManualSync();
}

void LocalManualSyncPort::triggerDiscovery()
{
    _lan.triggerDiscovery();
}

int LocalManualSyncPort::broadcastUpdate(const QString& type, const JsonObject& payload)
{
    return _lan.broadcastUpdate(type, payload);
}
