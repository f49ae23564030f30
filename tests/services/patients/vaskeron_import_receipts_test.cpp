/*
 * Checks that an import receipt lives and dies with the patient row it belongs to. Most tests
 * import a patient through upsertPatient with a source and a source patient id attached, then read
 * the receipts back as a map from source patient id to patient number. The failure cases look for
 * the patient row as well as the error, since a refused receipt must leave no patient behind.
 * Deletions are done in raw SQL, so it is the database's triggers that have to remove the
 * receipts.
 */
#include "runtime/argument_error.h"
#include "runtime/state_error.h"
#include "services/patients/vaskeron_import_receipts.h"
#include "services/patients/patient_records.h"
#include "support/patient_clinic_database.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

namespace {

const QString kSource = QStringLiteral("vaskeron:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
const QString kOtherSource = QStringLiteral("legacy:empty");

class VaskeronImportReceiptsTest : public ::testing::Test {
protected:
    Database& db() { return *clinic.db().database(); }
    // Attaches the receipt to an otherwise ordinary upsert, so patient and receipt are written by
    // one call. With createOnly set, the tests expect true for a patient number that is not yet
    // stored.
    bool import(const QString& number, const QString& name, const QString& source, const QString& sourcePatient)
    {
        SyncStoredRow fields;
        fields.insert(QStringLiteral("patient_number"), SyncStoredValue(number));
        fields.insert(QStringLiteral("patient_name"), SyncStoredValue(name));
        PatientRecords::UpsertOptions options;
        options.createOnly = true;
        options.importReceipt = std::make_pair(source, sourcePatient);
        return clinic.db().patients().upsertPatient(fields, options);
    }
    qint64 rowId(const QString& number)
    {
        return db().queryValue(QStringLiteral("SELECT id FROM patients WHERE patient_number = ?"), {number}).toInteger();
    }
    qint64 patients(const QString& number)
    {
        return db().queryValue(QStringLiteral("SELECT COUNT(*) FROM patients WHERE patient_number = ?"), {number}).toInteger();
    }
    // Keys are source patient ids and values are clinic patient numbers, limited to one source:
    // after importing source patient 17 as P5 the map is {17: P5}.
    QHash<QString, QString> admitted(const QString& source = kSource)
    {
        return VaskeronImportReceipts::admittedPatients(db(), source);
    }
    PatientClinicDatabase clinic;
};

}  // namespace

TEST_F(VaskeronImportReceiptsTest, TheFirstReceiptMakesItsTableWithThePatientRow)
{
    EXPECT_FALSE(db().tableExists(QStringLiteral("vaskeron_import_receipts")));  // not made by the open
    // Reading must work before the table exists and give an empty map, as a clinic that has never
    // imported has no table.
    EXPECT_TRUE(admitted().isEmpty());

    ASSERT_TRUE(import(QStringLiteral("P5"), QStringLiteral("Asha"), kSource, QStringLiteral("17")));
    EXPECT_TRUE(db().tableExists(QStringLiteral("vaskeron_import_receipts")));
    EXPECT_TRUE(db().objectExists(QStringLiteral("trigger"), QStringLiteral("vaskeron_import_receipts_patient_delete")));
    EXPECT_TRUE(db().objectExists(QStringLiteral("trigger"), QStringLiteral("vaskeron_import_receipts_patient_tombstone")));
    EXPECT_EQ(admitted(), (QHash<QString, QString>{{QStringLiteral("17"), QStringLiteral("P5")}}));
    // The receipt points at the patient's row id, not its number. The query needs no filter
    // because exactly one receipt exists so far.
    EXPECT_EQ(db().queryValue(QStringLiteral("SELECT local_row_id FROM vaskeron_import_receipts")).toInteger(),
              rowId(QStringLiteral("P5")));

    // Another source database may use the same source patient id.
    ASSERT_TRUE(import(QStringLiteral("P6"), QStringLiteral("Ravi"), kOtherSource, QStringLiteral("17")));
    EXPECT_EQ(admitted(kOtherSource), (QHash<QString, QString>{{QStringLiteral("17"), QStringLiteral("P6")}}));
    // The first source still sees only its own 17, which shows that the lookup filters by source.
    EXPECT_EQ(admitted().size(), 1);
}

TEST_F(VaskeronImportReceiptsTest, AReceiptThatCannotBeRecordedTakesItsPatientWithIt)
{
    ASSERT_TRUE(import(QStringLiteral("P5"), QStringLiteral("Asha"), kSource, QStringLiteral("17")));
    // The same source patient again: the insert fails, and so does the whole patient write.
    EXPECT_ANY_THROW(import(QStringLiteral("P9"), QStringLiteral("Asha Copy"), kSource, QStringLiteral("17")));
    EXPECT_EQ(patients(QStringLiteral("P9")), 0);

    // Each pair blanks one half of the identity, so both the source and the source patient id are
    // shown to be required.
    for (const auto& [source, sourcePatient] : {std::make_pair(QString(), QStringLiteral("18")),
                                                std::make_pair(kSource, QString())}) {
        EXPECT_EQ(thrownMessage<ArgumentError>([&] { import(QStringLiteral("P10"), QStringLiteral("N"), source, sourcePatient); }),
                  QStringLiteral("Invalid import receipt identity"));
        EXPECT_EQ(patients(QStringLiteral("P10")), 0);
    }
    EXPECT_EQ(thrownMessage<ArgumentError>([&] {
                  // Calls the recorder directly to reach a case the import path does not produce
                  // here: a row id of 0, which names no patient. The identity itself is valid, so
                  // the row id alone causes the refusal.
                  db().transaction([](Database& tx) { VaskeronImportReceipts::record(tx, 0, kSource, QStringLiteral("19")); });
              }),
              QStringLiteral("Invalid import receipt identity"));
    // One clinic patient is made from at most one source record.
    const qint64 p5 = rowId(QStringLiteral("P5"));
    // P5 already holds the receipt for source patient 17. A different source and a new id do not
    // help, because the limit is on the clinic row.
    EXPECT_ANY_THROW(db().transaction(
        [&](Database& tx) { VaskeronImportReceipts::record(tx, p5, kOtherSource, QStringLiteral("20")); }));
    EXPECT_EQ(admitted(kOtherSource).size(), 0);
}

// Goes through commitNormalized directly instead of upsertPatient. The options still carry a
// receipt, but on this path nothing is there to record it, so the commit must throw instead of
// storing a patient whose receipt is silently dropped.
TEST_F(VaskeronImportReceiptsTest, AWriteWhoseReceiptNobodyRecordsIsRefused)
{
    SyncStoredRow fields;
    fields.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P7")));
    fields.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Meena")));
    PatientCommit::Options options;
    options.createOnly = true;
    options.importReceipt = std::make_pair(kSource, QStringLiteral("21"));
    auto& patients = clinic.db().patients();
    EXPECT_EQ(thrownMessage<StateError>([&] { patients.commitNormalized(patients.normalize(fields, false), options); }),
              QStringLiteral("import_receipt_recorder_unavailable"));
    // The local reference named patients hides the fixture's counting method, hence the explicit
    // this.
    EXPECT_EQ(this->patients(QStringLiteral("P7")), 0);
}

TEST_F(VaskeronImportReceiptsTest, AReceiptGoesWithItsPatient)
{
    ASSERT_TRUE(import(QStringLiteral("P1"), QStringLiteral("One"), kSource, QStringLiteral("1")));
    ASSERT_TRUE(import(QStringLiteral("P2"), QStringLiteral("Two"), kSource, QStringLiteral("2")));
    ASSERT_TRUE(import(QStringLiteral("P3"), QStringLiteral("Three"), kSource, QStringLiteral("3")));
    // Counts receipts of every source, unlike admitted(), so a leftover row could not hide behind
    // the source filter.
    const auto receipts = [&] {
        return db().queryValue(QStringLiteral("SELECT COUNT(*) FROM vaskeron_import_receipts")).toInteger();
    };
    ASSERT_EQ(receipts(), 3);

    // Live rows carry NULL or empty text in deleted_at; writing either keeps the receipt.
    db().execute(QStringLiteral("UPDATE patients SET deleted_at = '' WHERE patient_number = 'P1'"));
    db().execute(QStringLiteral("UPDATE patients SET deleted_at = NULL WHERE patient_number = 'P1'"));
    EXPECT_EQ(receipts(), 3);

    // Two ways of deleting are covered: P2 stays as a row with a deletion time, while P3 is
    // removed outright. Both lose their receipts, which takes the count from 3 to 1.
    db().execute(QStringLiteral("UPDATE patients SET deleted_at = '2026-01-02T03:04:05.000Z' WHERE patient_number = 'P2'"));
    db().execute(QStringLiteral("DELETE FROM patients WHERE patient_number = 'P3'"));
    EXPECT_EQ(receipts(), 1);
    EXPECT_EQ(admitted(), (QHash<QString, QString>{{QStringLiteral("1"), QStringLiteral("P1")}}));

    // The source record of a deleted patient is new again to a later run.
    ASSERT_TRUE(import(QStringLiteral("P30"), QStringLiteral("Three"), kSource, QStringLiteral("3")));
    // Had the old receipt for source patient 3 survived, this import would have thrown as a
    // duplicate; now the id maps to the new number P30.
    EXPECT_EQ(admitted().value(QStringLiteral("3")), QStringLiteral("P30"));
}
