#pragma once

#include <QHash>
#include <QString>

class Database;
class LocalDbInstallerRegistry;

// Import receipts: which source patient of which earlier-system database became which patient row
// of this clinic (table vaskeron_import_receipts, this device only, never synchronised). A receipt
// is written in the same transaction as its patient row and is removed with it: deleting the row
// or giving it a deletion time (triggers) removes its receipt.
class VaskeronImportReceipts {
public:
    static const QString kTable;  // "vaskeron_import_receipts"

    // Inside the caller's write transaction, right after the patient row was inserted. ArgumentError
    // "Invalid import receipt identity" for an empty source or source patient or a row id below 1.
    // The table and its triggers are made on the first receipt (the installer of the registry's
    // vaskeronImportReceipts slot). A receipt already held for the source patient or for the row
    // fails the insert, and with it the caller's transaction.
    static void record(Database& tx, qint64 localRowId, const QString& source, const QString& sourcePatient);

    // Source patient id -> the live clinic patient's number, for the receipts of one source; empty
    // when the database has no receipts table.
    static QHash<QString, QString> admittedPatients(Database& db, const QString& source);

    // Creates the table and its two triggers when they are missing.
    static void ensureSchema(Database& db);
    static void installInto(LocalDbInstallerRegistry& registry);
};
