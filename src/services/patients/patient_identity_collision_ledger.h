#pragma once

#include "services/patients/patient_identity_collision.h"
#include "services/sync/sync_stored_row.h"

#include <QList>
#include <QString>

class Database;

// Two different patients arriving under one chart number: the device-local records
// "patient_identity_collision_<number>" (JSON: local_name, incoming_name, local_created_at,
// incoming_created_at, incoming_origin, detected_at) and the allowances
// "patient_identity_collision_allowed_<number>_<fingerprint>" that rule both rows one patient.
class PatientIdentityCollisionLedger {
public:
    // First 16 lower-hex digits of SHA-256 of the origin signals (PatientOriginGuard) joined with "|".
    static QString originFingerprint(const SyncStoredRow& row);
    // The key of the same-patient ruling for a number and an incoming origin fingerprint.
    static QString allowedKeyFor(const QString& number, const QString& fingerprint);
    static bool isAllowed(Database& db, const QString& number, const SyncStoredRow& incoming);
    // Keeps the "detected_at" of an earlier record of the number when it is not empty.
    static void record(Database& db, const QString& number, const SyncStoredRow& incoming, const SyncStoredRow& stored,
                       const QString& nowUtc);
    static void allow(Database& db, const QString& number, const QString& nowUtc);
    // The records (never the rulings), newest detection first.
    static QList<PatientIdentityCollision> list(Database& db);
};
