/*
 * Checks the drafts table against a real clinic database: its columns and key first, then what
 * remains after one patient is erased. The erasure runs through PatientErasure with a retention
 * callback, and the rows are read back with plain SQL. The patients are added and the sync state
 * bootstrap is awaited before the table is touched.
 */
#include "services/dental/periodontal/periodontal_draft_store.h"
#include "services/privacy/erasure_receipt.h"
#include "services/privacy/patient_erasure.h"
#include "services/privacy/retention_service.h"
#include "storage/database.h"
#include "storage/sql_row.h"
#include "support/patient_clinic_database.h"

#include <gtest/gtest.h>

// The drafts table is made with the clinic database and emptied of an erased patient's rows
// (every alias of the patient's number), leaving other patients' drafts.
TEST(PeriodontalDraftStore, TheClinicHasTheTableAndAnErasureEmptiesThePatientsRows)
{
    PatientClinicDatabase clinic;
    ASSERT_TRUE(clinic.addPatient("P123", "Asha Rao"));
    ASSERT_TRUE(clinic.addPatient("P124", "Ravi Kumar"));
    clinic.db().waitForSyncStateBootstrap();
    Database& db = *clinic.db().database();
    QStringList columns;
    // The last number is the column's place in the primary key, so 1 and 2 mean a key of
    // patient_id followed by draft_id.
    for (const SqlRow& r : db.query(QStringLiteral("SELECT name || ':' || type || ':' || \"notnull\" || ':' || pk FROM "
                                                   "pragma_table_info('periodontal_exam_drafts') ORDER BY cid")))
        columns << r.at(0).toText();
    EXPECT_EQ(columns, (QStringList{"patient_id:TEXT:1:1", "draft_id:TEXT:1:2", "payload_json:TEXT:1:0",
                                    "updated_at:TEXT:1:0"}));
    // Making it again changes nothing.
    PeriodontalDraftStore::ensureSchema(db);
    // The first two rows are spellings of P123, one in lower case with blanks and one without its
    // letter; P124 must survive.
    db.execute(QStringLiteral("INSERT INTO periodontal_exam_drafts VALUES (' p123 ', 'd1', '{}', 't'), ('123', 'd2', '{}', "
                              "'t'), ('P124', 'd3', '{}', 't')"));

    const ErasureReceipt receipt = PatientErasure(clinic.db(), [&](const QString& n) {
                                       return RetentionService::statusForDatabase(
                                           db, n, {QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40")});
                                   }).erase(QStringLiteral("P123"));
    // A reason in the receipt means the erasure did not go through, so the row check below would
    // be pointless.
    ASSERT_FALSE(receipt.reason) << receipt.reason->toStdString();
    QStringList left;
    for (const SqlRow& r : db.query(QStringLiteral("SELECT patient_id || '/' || draft_id FROM periodontal_exam_drafts")))
        left << r.at(0).toText();
    EXPECT_EQ(left, QStringList{"P124/d3"});
}
