// The link repair tables: installed in full, brought up to date from an earlier schema that
// lacked the placement and bill columns, and left alone by a second install.

#include "services/dental/core/sqlite_dental_appointment_link_repair_store.h"
#include "services/dental/core/sqlite_dental_specialty_link_repair_store.h"

#include "storage/database.h"
#include "storage/database_factory.h"

#include <gtest/gtest.h>

namespace {

// Reads the first column of each row, in query order. A null becomes the word NULL before toText
// is reached, and the queries below turn numbers into text themselves, by a cast or by joining
// them with ||.
QStringList column(Database& db, const QString& sql)
{
    QStringList out;
    for (const SqlRow& r : db.query(sql))
        out << (r.at(0).isNull() ? QStringLiteral("NULL") : r.at(0).toText());
    return out;
}

// Takes the stored SQL as well as the names, so a changed column shows up and not just a new table
// or index. SQLite keeps no SQL for the indexes it makes for keys, and joining with null gives
// null, so those rows read NULL.
QStringList schemaOf(Database& db)
{
    return column(db, QStringLiteral("SELECT type || ' ' || name || ' ' || sql FROM sqlite_master WHERE name LIKE "
                                     "'%link_repairs%' ORDER BY name"));
}

} // namespace

TEST(DentalLinkRepairStores, EarlierSchemaGetsTheMissingColumnsOnce)
{
    // Declared first and so destroyed last: the folder must outlast the database file that is open
    // in it.
    QTemporaryDir dir;
    DatabaseFactory factory;
    const std::shared_ptr<Database> db = factory.open(dir.filePath(QStringLiteral("clinic.db")));
    // The table as an earlier schema made it, with one repair in it.
    db->execute(QStringLiteral(
        "CREATE TABLE dental_specialty_link_repairs (tenant_namespace TEXT NOT NULL, module_id TEXT NOT NULL, "
        "patient_id TEXT NOT NULL, source_record_id TEXT NOT NULL, event_resource_id TEXT NOT NULL, "
        "event_kind TEXT NOT NULL, target_kind TEXT NOT NULL, target_id TEXT NOT NULL, "
        "canonical_payload_hash TEXT NOT NULL, status TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, "
        "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
        "PRIMARY KEY (tenant_namespace, module_id, patient_id, source_record_id, event_resource_id))"));
    // The values follow the 13 columns in table order. Attempts is 2, not the default 0, so a
    // table that was dropped and made again, or a row that lost its values, would be noticed.
    db->execute(QStringLiteral("INSERT INTO dental_specialty_link_repairs VALUES ('t', 'dental.implant', 'P1', 's', 'e', "
                               "'placed', 'bill', 'b1', 'h', 'pending', 2, 'c', 'u')"));

    // The specialty table exists and has to be extended, while the appointment table does not
    // exist yet and is created. One database thus covers both paths.
    SqliteDentalSpecialtyLinkRepairStore::ensureSchema(*db);
    SqliteDentalAppointmentLinkRepairStore::ensureSchema(*db);
    // Ordered by cid, the column's position: the 13 old columns keep their places and the seven
    // new ones follow, 20 in all. SQLite adds columns at the end, so this order is part of what an
    // upgraded table looks like.
    EXPECT_EQ(column(*db, QStringLiteral("SELECT name FROM pragma_table_info('dental_specialty_link_repairs') ORDER BY cid")),
              (QStringList{"tenant_namespace", "module_id", "patient_id", "source_record_id", "event_resource_id",
                           "event_kind", "target_kind", "target_id", "canonical_payload_hash", "status", "attempts",
                           "created_at", "updated_at", "placement_tooth", "placement_system", "placement_reference",
                           "placement_lot", "placement_provider", "bill_invoice_no", "bill_transaction_id"}));
    EXPECT_EQ(column(*db, QStringLiteral("SELECT type FROM pragma_table_info('dental_specialty_link_repairs') WHERE name "
                                         "= 'placement_tooth'")),
              QStringList{"INTEGER"});
    // The old row is still there with its status and attempts, and its new column is null. IFNULL
    // is needed because a null joined with || would turn the whole result into null.
    EXPECT_EQ(column(*db, QStringLiteral("SELECT status || ':' || attempts || ':' || IFNULL(placement_tooth, 'none') "
                                         "FROM dental_specialty_link_repairs")),
              QStringList{"pending:2:none"});
    // The name pattern leaves out the sqlite_autoindex entries that SQLite makes for keys. The
    // specialty index is expected although its table was there before the install.
    EXPECT_EQ(column(*db, QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_dental%' "
                                         "ORDER BY name")),
              (QStringList{"idx_dental_appointment_link_repairs_tenant_patient",
                           "idx_dental_appointment_link_repairs_tenant_queue",
                           "idx_dental_specialty_link_repairs_patient"}));

    // Taken after the first install, so any difference comes from the second. SQLite rewrites a
    // table's stored SQL when a column is added, so a column added again under another name would
    // show here.
    const QStringList before = schemaOf(*db);
    SqliteDentalSpecialtyLinkRepairStore::ensureSchema(*db);
    SqliteDentalAppointmentLinkRepairStore::ensureSchema(*db);
    EXPECT_EQ(schemaOf(*db), before);
    db->close();
}

TEST(DentalLinkRepairStores, AFreshInstallHasEveryColumnAndKey)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const std::shared_ptr<Database> db = factory.open(dir.filePath(QStringLiteral("clinic.db")));
    SqliteDentalSpecialtyLinkRepairStore::ensureSchema(*db);
    SqliteDentalAppointmentLinkRepairStore::ensureSchema(*db);
    // The same 20 columns as in the upgraded table, reached without an earlier table. The cast
    // gives column() text to read.
    EXPECT_EQ(column(*db, QStringLiteral("SELECT CAST(count(*) AS TEXT) FROM pragma_table_info('dental_specialty_link_repairs')")),
              QStringList{"20"});
    EXPECT_EQ(column(*db, QStringLiteral("SELECT group_concat(name) FROM (SELECT name FROM "
                                         "pragma_table_info('dental_specialty_link_repairs') WHERE pk > 0 ORDER BY pk)")),
              QStringList{"tenant_namespace,module_id,patient_id,source_record_id,event_resource_id"});
    EXPECT_EQ(column(*db, QStringLiteral("SELECT CAST(count(*) AS TEXT) FROM pragma_table_info('dental_appointment_link_repairs')")),
              QStringList{"14"});
    // Only the link id and the appointment id vary. The second call below uses a new link id, so
    // its failure must come from the repeated appointment and not from the link. The statement
    // names 13 of the 14 columns and leaves appointment_committed to its default.
    const auto insert = [&db](const char* link, const char* appointment) {
        db->execute(QStringLiteral("INSERT INTO dental_appointment_link_repairs (link_event_id, tenant_namespace, "
                                   "patient_id, plan_id, item_id, appointment_id, patient_name, patient_mobile, "
                                   "appointment_date, appointment_time, details, created_at, updated_at) VALUES "
                                   "(?, 't', 'P1', 'plan-1', 'item-1', ?, 'A', '9', '2024-05-01', '10:00', 'd', 'c', 'u')"),
                    {QString::fromLatin1(link), QString::fromLatin1(appointment)});
    };
    insert("link-1", "appt-1");
    // One appointment is linked once.
    EXPECT_ANY_THROW(insert("link-2", "appt-1"));
    // A single value shows two things: a new link starts as not committed, and the refused insert
    // left no row behind.
    EXPECT_EQ(column(*db, QStringLiteral("SELECT CAST(appointment_committed AS TEXT) FROM dental_appointment_link_repairs")),
              QStringList{"0"});
    db->close();
}
