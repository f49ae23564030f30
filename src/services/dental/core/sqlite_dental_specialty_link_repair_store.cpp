/*
 * Creates the link table and then widens one left by an earlier schema, by comparing the columns
 * it really has with a fixed list and adding what is missing.
 */
#include "services/dental/core/sqlite_dental_specialty_link_repair_store.h"

#include "storage/database.h"

#include <QSet>

void SqliteDentalSpecialtyLinkRepairStore::ensureSchema(Database& db)
{
    db.executeScript(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS dental_specialty_link_repairs ("
        "tenant_namespace TEXT NOT NULL, module_id TEXT NOT NULL, patient_id TEXT NOT NULL, "
        "source_record_id TEXT NOT NULL, event_resource_id TEXT NOT NULL, event_kind TEXT NOT NULL, "
        "target_kind TEXT NOT NULL, target_id TEXT NOT NULL, canonical_payload_hash TEXT NOT NULL, "
        "bill_invoice_no TEXT, bill_transaction_id TEXT, status TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, "
        "placement_tooth INTEGER, placement_system TEXT, placement_reference TEXT, placement_lot TEXT, "
        "placement_provider TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
        "PRIMARY KEY (tenant_namespace, module_id, patient_id, source_record_id, event_resource_id));"));
    // The statement above leaves an existing table as it is, so the columns are read back from the
    // table itself. A table just created shows the full set, and the loop below then changes
    // nothing.
    QSet<QString> columns;
    for (const SqlRow& row : db.query(QStringLiteral("PRAGMA table_info(dental_specialty_link_repairs)")))
        columns.insert(row.value(QStringLiteral("name")).toText());
    // The columns later schemas added, in the order they came.
    static const std::pair<const char*, const char*> added[] = {
        {"placement_tooth", "INTEGER"},     {"placement_system", "TEXT"}, {"placement_reference", "TEXT"},
        {"placement_lot", "TEXT"},          {"placement_provider", "TEXT"}, {"bill_invoice_no", "TEXT"},
        {"bill_transaction_id", "TEXT"},
    };
    // Names and types go into the SQL as text because identifiers cannot be bound; they come from
    // the constant list above. The columns are nullable, so rows already stored read NULL in them.
    for (const auto& [name, type] : added)
        if (!columns.contains(QString::fromLatin1(name)))
            db.execute(QStringLiteral("ALTER TABLE dental_specialty_link_repairs ADD COLUMN %1 %2")
                           .arg(QString::fromLatin1(name), QString::fromLatin1(type)));
    db.execute(QStringLiteral(
        "CREATE INDEX IF NOT EXISTS idx_dental_specialty_link_repairs_patient ON dental_specialty_link_repairs "
        "(tenant_namespace, module_id, patient_id, status, updated_at)"));
}
