#include "services/home/local_manual_sync_port.h"

#include "services/drive/google_drive_auth_service.h"
#include "services/drive/google_drive_sync_service.h"
#include "services/lan/p2p_sync_manager.h"
#include "services/local_db/local_db_drive_outbox.h"
#include "services/local_db/local_db_inbound_apply.h"
#include "services/local_db/local_db_service.h"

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
    // Only rows still waiting for upload. Rows parked as failed are not retried by a sync (they
    // show as blocked on the dashboard's card until requeued), and rows applied from other
    // devices are kept as "uploaded" history.
    return int(LocalDbDriveOutbox(_db).getPendingDriveEventCount());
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

int LocalManualSyncPort::heldForUnknownDevices()
{
    return int(_db.inboundApply().heldAdmissionRefusals());
}
