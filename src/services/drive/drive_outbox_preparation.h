#pragma once

#include "services/drive/drive_sync_event.h"

#include <QList>
#include <QStringList>

// One batch of outbox rows prepared for Drive: the events in row order with their ids, and the
// rows marked failed because they could not become events.
struct DriveOutboxPreparation {
    QList<DriveSyncEvent> events;
    QStringList eventIds;
    int quarantinedRows = 0;
};
