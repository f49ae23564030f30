#pragma once

#include <QString>
#include <functional>

class Database;
class SyncStoredRow;
class SyncStoredValue;

// Brings the whole clinical search projection up to date in one transaction: installs the
// search tables and triggers and, when the stored projection version is not current,
// repopulates every index row from the source tables and the patients. Patients are read 500 at
// a time and written in batches of about 262,144 estimated characters, so a clinic of any size
// is rebuilt without holding all its rows or statements in memory.
class ClinicalSearchProjectionRebuilder {
public:
    using PatientTextDecoder = std::function<QString(const SyncStoredRow&)>;

    static constexpr int pageSize = 500;
    static constexpr qint64 batchBudget = 262144;

    ClinicalSearchProjectionRebuilder(Database& db, PatientTextDecoder decoder);

    // Commits as a whole or fails as a whole (the error is passed on).
    void rebuildSearch();

    // The clinical text of a patient row: address, remarks, diagnosis, medical_history,
    // referred_by, groups and patient_notes, each decoded strictly (plain text as it is,
    // compressed bytes inflated), trimmed, the non-empty ones joined with " | ".
    static QString strictPatientTextDecoder(const SyncStoredRow& patient);

private:
    static QString _strictFieldText(const SyncStoredValue& value, const QString& column);
    void _rebuildPatients(Database& tx);

    Database& _db;
    PatientTextDecoder _decoder;
};
