/*
 * Keeps a table linking each imported source patient to its local patient row, and reads it back
 * to tell which ones are already here. The schema is made lazily: record() tries its insert first
 * and runs the registered installer only if the table is missing. Triggers on the patients table
 * then remove receipts without any call from this code.
 */
#include "services/patients/vaskeron_import_receipts.h"

#include "runtime/argument_error.h"
#include "services/local_db/local_db_installer_registry.h"
#include "storage/database.h"
#include "storage/sql_error.h"
#include "storage/sql_batch.h"

const QString VaskeronImportReceipts::kTable = QStringLiteral("vaskeron_import_receipts");

void VaskeronImportReceipts::ensureSchema(Database& db)
{
    // A live patient's deleted_at is NULL or empty text (rows written by older versions carry ''),
    // so only a non-empty deletion time counts as moving the patient to the deleted records.
    SqlBatch batch;
    // The two keys make the link one to one: a source patient has at most one row, and a row at
    // most one receipt.
    batch.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS vaskeron_import_receipts ("
                                 "source TEXT NOT NULL, "
                                 "source_patient TEXT NOT NULL, "
                                 "local_row_id INTEGER NOT NULL REFERENCES patients(id) ON DELETE CASCADE, "
                                 "PRIMARY KEY (source, source_patient), "
                                 "UNIQUE (local_row_id))"));
    // SQLite applies ON DELETE CASCADE only while foreign key enforcement is on; the trigger
    // removes the receipt either way.
    batch.execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS vaskeron_import_receipts_patient_delete "
                                 "AFTER DELETE ON patients BEGIN "
                                 "DELETE FROM vaskeron_import_receipts WHERE local_row_id = OLD.id; END"));
    // Fires only for updates that name deleted_at. Setting it back to NULL or '' removes nothing,
    // and does not bring back a receipt removed earlier.
    batch.execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS vaskeron_import_receipts_patient_tombstone "
                                 "AFTER UPDATE OF deleted_at ON patients "
                                 "WHEN NEW.deleted_at IS NOT NULL AND NEW.deleted_at <> '' BEGIN "
                                 "DELETE FROM vaskeron_import_receipts WHERE local_row_id = NEW.id; END"));
    db.batch(batch);
}

void VaskeronImportReceipts::installInto(LocalDbInstallerRegistry& registry)
{
    registry.install(LocalDbInstallerSlot::vaskeronImportReceipts,
                     [](Database& db, const LocalDbInstallerRegistry::Context&) { ensureSchema(db); });
}

void VaskeronImportReceipts::record(Database& tx, qint64 localRowId, const QString& source, const QString& sourcePatient)
{
    if (source.isEmpty() || sourcePatient.isEmpty() || localRowId <= 0)
        throw ArgumentError(QString(), QStringLiteral("Invalid import receipt identity"));
    const auto insert = [&] {
        tx.execute(QStringLiteral("INSERT INTO vaskeron_import_receipts (source, source_patient, local_row_id) "
                                  "VALUES (?, ?, ?)"),
                   {SqlValue(source), SqlValue(sourcePatient), SqlValue(localRowId)});
    };
    // The table and its two triggers are made together, in the transaction of the first receipt;
    // a statement that finds no table changes nothing, so every later receipt is one insert.
    try {
        insert();
    } catch (const SqlError& e) {
        // Only a missing table is handled; a duplicate receipt or any other SQL error goes on to
        // the caller. The installer comes from the shared registry, so installInto() must have
        // filled its slot there.
        if (!e.message().contains(QLatin1String("no such table")))
            throw;
        LocalDbInstallerRegistry::shared().run(LocalDbInstallerSlot::vaskeronImportReceipts, tx);
        insert();
    }
}

QHash<QString, QString> VaskeronImportReceipts::admittedPatients(Database& db, const QString& source)
{
    QHash<QString, QString> out;
    // A database that has not yet taken a receipt may lack the table, and the query would then
    // fail.
    if (!db.objectExists(QStringLiteral("table"), kTable))
        return out;
    const auto rows = db.query(QStringLiteral("SELECT r.source_patient, p.patient_number FROM vaskeron_import_receipts r "
                                              "JOIN patients p ON p.id = r.local_row_id "
                                              "WHERE r.source = ? AND (p.deleted_at IS NULL OR p.deleted_at = '')"),
                               {SqlValue(source)});
    // The primary key allows one receipt per source patient within a source, so no entry
    // overwrites another.
    for (const auto& row : rows)
        out.insert(row.at(0).toText(), row.at(1).toText());
    return out;
}
