#pragma once

#include "services/sync/sync_stored_row.h"

#include <QList>
#include <QString>
#include <QStringList>

class Database;

// Two different patients arriving under one chart number: the device-local records
// "patient_identity_collision_<number>" (JSON: local_name, incoming_name, local_created_at,
// incoming_created_at, incoming_origin, detected_at) and the allowances
// "patient_identity_collision_allowed_<number>_<fingerprint>" that rule both rows one patient.
class PatientIdentityCollisionLedger {
public:
    struct Collision {
        QString patientNumber, localName, incomingName, localCreatedAt, incomingCreatedAt, incomingOrigin, detectedAt;
    };

    // A patient's origin: when it was created and on which device ("created_at",
    // "created_by_device"; the device is stamped by the local registration). Two rows were
    // created independently when for some origin field both signals are present and differ, so
    // an equal or blank created_at no longer hides two registrations made on different devices.
    static const QStringList& originFields();
    // The value trimmed when it is text, else the empty text.
    static QString originSignal(const SyncStoredValue& value);
    static bool hasIndependentOrigin(const SyncStoredRow& stored, const SyncStoredRow& incoming);
    // First 16 lower-hex digits of SHA-256 of the origin signals joined with "|".
    static QString originFingerprint(const SyncStoredRow& row);
    static bool isAllowed(Database& db, const QString& number, const SyncStoredRow& incoming);
    static void record(Database& db, const QString& number, const SyncStoredRow& incoming, const SyncStoredRow& stored,
                       const QString& nowUtc);
    static void allow(Database& db, const QString& number, const QString& nowUtc);
    static QList<Collision> list(Database& db);
};
