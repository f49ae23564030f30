// The screening deletion cursor table: its columns and checks, and that every clinic open
// makes it.

#include "services/dental/core/screening_batch_delete_progress_store.h"

#include "services/local_db/local_db_installer_registry.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "storage/sql_error.h"
#include "support/patient_clinic_database.h"
#include "support/sql_column.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

namespace {

using testsupport::sqlColumn;

}  // namespace

TEST(ScreeningDeleteProgressStore, ColumnsKeyDefaultAndOffsetCheck)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const std::shared_ptr<Database> db = factory.open(dir.filePath(QStringLiteral("clinic.db")));
    ScreeningBatchDeleteProgressStore::ensureSchema(*db);
    // Each column is read as name, type, not-null flag, place in the primary key and default. The
    // key places 1 and 2 show a composite key of tenant and batch. IFNULL is needed because
    // joining a NULL default with || would turn the whole row into NULL.
    EXPECT_EQ(sqlColumn(*db, QStringLiteral("SELECT name || ':' || type || ':' || \"notnull\" || ':' || pk || ':' || "
                                         "IFNULL(dflt_value, '-') FROM pragma_table_info('screening_batch_delete_progress') "
                                         "ORDER BY cid")),
              (QStringList{"tenant_namespace:TEXT:1:1:-", "batch_id:TEXT:1:2:-", "resource_ids_json:TEXT:1:0:-",
                           "next_offset:INTEGER:1:0:0", "updated_at:TEXT:1:0:-"}));

    // Leaves next_offset out so that the column default has to supply it.
    db->execute(QStringLiteral("INSERT INTO screening_batch_delete_progress (tenant_namespace, batch_id, "
                               "resource_ids_json, updated_at) VALUES ('t', 'b', '[\"r1\",\"r2\"]', 'u')"));
    EXPECT_EQ(sqlColumn(*db, QStringLiteral("SELECT next_offset FROM screening_batch_delete_progress")), QStringList{"0"});
    // Inserts without a column list, so the values follow the table's column order, and returns
    // the refusal's message or "<accepted>".
    const auto write = [&](const QString& batch, qint64 offset) {
        return thrownMessage<SqlError>([&] {
            db->execute(QStringLiteral("INSERT INTO screening_batch_delete_progress VALUES ('t', ?1, '[]', ?2, 'u')"),
                        {batch, offset});
        });
    };
    EXPECT_TRUE(write("b2", -1).startsWith("CHECK constraint failed")) << "the cursor never goes below the start";
    // The resource list here is empty and offset 2 is still accepted: the table guards the lower
    // bound and leaves the upper one to its callers.
    EXPECT_EQ(write("b2", 2), "<accepted>");
    // Tenant t already has a row for batch b, and a different offset does not make a second one
    // possible.
    EXPECT_TRUE(write("b", 1).startsWith("UNIQUE constraint failed")) << "one cursor per batch";

    const QStringList before = sqlColumn(*db, QStringLiteral("SELECT sql FROM sqlite_master WHERE tbl_name = "
                                                          "'screening_batch_delete_progress' ORDER BY name"));
    // A second install must leave both the schema and the rows as they are, since the table may
    // hold a deletion that is half done.
    ScreeningBatchDeleteProgressStore::ensureSchema(*db);
    EXPECT_EQ(sqlColumn(*db, QStringLiteral("SELECT sql FROM sqlite_master WHERE tbl_name = "
                                         "'screening_batch_delete_progress' ORDER BY name")),
              before);
    // The two refused inserts left no row behind, and both accepted cursors kept their offsets.
    EXPECT_EQ(sqlColumn(*db, QStringLiteral("SELECT batch_id || ':' || next_offset FROM screening_batch_delete_progress "
                                         "ORDER BY batch_id")),
              (QStringList{"b:0", "b2:2"}));
    // Closed before the temporary directory goes, because some platforms do not delete a file that
    // is still open.
    db->close();
}

TEST(ScreeningDeleteProgressStore, EveryClinicOpenMakesTheTable)
{
    // Checks the registration first, then its effect: the clinic below is opened without a direct
    // call to ensureSchema, so the table can come from nowhere but the opening itself.
    EXPECT_TRUE(LocalDbInstallerRegistry::shared().isFilled(LocalDbInstallerSlot::screeningBatchDeleteProgressSchema));
    PatientClinicDatabase clinic;
    EXPECT_TRUE(clinic.db().database()->tableExists(QStringLiteral("screening_batch_delete_progress")));
}
