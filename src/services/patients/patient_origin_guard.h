#pragma once

#include "services/sync/sync_stored_row.h"

#include <QString>
#include <QStringList>

// Tells whether a stored patient and an incoming patient under one chart number were registered
// independently, before a write lets the incoming row land on the stored one.
class PatientOriginGuard {
public:
    // A patient's origin: when it was created and on which device ("created_at",
    // "created_by_device"; the device is stamped by the local registration). Two rows were
    // created independently when for some origin field both signals are present and differ, so
    // an equal or blank created_at no longer hides two registrations made on different devices.
    static const QStringList& originFields();
    // The value trimmed when it is text, else the empty text.
    static QString originSignal(const SyncStoredValue& value);
    static bool hasIndependentOrigin(const SyncStoredRow& stored, const SyncStoredRow& incoming);
};
