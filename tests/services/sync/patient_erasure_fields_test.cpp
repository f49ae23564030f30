/*
 * Checks which columns are overwritten when a patient is erased, and with what. A fixed list gives
 * each table its key column and its replacement values; a second function narrows that list to the
 * columns the open database really has. The last test builds an UPDATE from the narrowed list and
 * runs it, showing that the row survives while the personal data is gone. The order of the list is
 * part of what is tested.
 */
#include "services/sync/patient_erasure_fields.h"
#include "services/patients/patient_store_fixture.h"
#include "runtime/argument_error.h"

#include <gtest/gtest.h>

namespace {

// Keeps only the column names, in list order, so a test can compare them without spelling out the
// values.
QStringList columns(const PatientErasureFields::ScrubValues& values)
{
    QStringList out;
    for (const auto& v : values)
        out.append(v.first);
    return out;
}

TEST(PatientErasureFieldsTest, EachTableHasItsKeyAndItsValuesInOrder)
{
    EXPECT_EQ(PatientErasureFields::tables(),
              (QStringList{"patients", "appointments", "bills", "local_documents", "star_ratings", "message_logs"}));
    EXPECT_EQ(PatientErasureFields::patientKeyColumn(QStringLiteral("bills")), QStringLiteral("patientId"));
    EXPECT_EQ(PatientErasureFields::patientKeyColumn(QStringLiteral("message_logs")), QStringLiteral("target_id"));
    const auto patients = PatientErasureFields::scrubValuesFor(QStringLiteral("patients"));
    // The size is asserted fatally because the fixed positions read below would be out of range in
    // a shorter list.
    ASSERT_EQ(patients.size(), 29);
    EXPECT_EQ(patients.first().first, QStringLiteral("patient_name"));
    // Text columns get an empty string and not NULL, so the type is checked as well as the
    // content.
    EXPECT_EQ(patients.first().second.toText(), QString());
    EXPECT_EQ(patients.first().second.type(), SqlValue::Type::Text);
    // Position 26 of 29 is the third from the end. Age is scrubbed as an integer, and the photo
    // hash in last place is set to NULL.
    EXPECT_EQ(patients.at(26).first, QStringLiteral("age"));
    EXPECT_EQ(patients.at(26).second.type(), SqlValue::Type::Integer);
    EXPECT_EQ(patients.last().first, QStringLiteral("profile_photo_content_hash"));
    EXPECT_TRUE(patients.last().second.isNull());
    EXPECT_EQ(columns(PatientErasureFields::scrubValuesFor(QStringLiteral("star_ratings"))),
              (QStringList{"patient_name", "patient_phone", "rating"}));
    // If the key column were among the values, the UPDATE would wipe the number that links the row
    // to its patient.
    for (const QString& table : PatientErasureFields::tables())
        EXPECT_FALSE(columns(PatientErasureFields::scrubValuesFor(table)).contains(PatientErasureFields::patientKeyColumn(table)))
            << table.toStdString();
    // A table outside the list gives an empty result here, whereas the function that reads the
    // database refuses it with an error.
    EXPECT_TRUE(PatientErasureFields::scrubValuesFor(QStringLiteral("clinical_resources")).isEmpty());
}

class PatientErasureFieldsDbTest : public patienttest::PatientStoreTest {};

TEST_F(PatientErasureFieldsDbTest, OnlyColumnsTheDatabaseHasAreScrubbedAndOtherTablesAreRefused)
{
    // On the current schema nothing is filtered out, so the two lists must be equal, values
    // included.
    EXPECT_EQ(PatientErasureFields::scrubValuesForExistingColumns(db(), QStringLiteral("patients")),
              PatientErasureFields::scrubValuesFor(QStringLiteral("patients")));
    try {
        PatientErasureFields::scrubValuesForExistingColumns(db(), QStringLiteral("clinical_resources"));
        // Reached only if no exception was thrown; without it the test would pass silently.
        ADD_FAILURE() << "no refusal";
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Unknown erasure table."));
    }
    // An older database whose patients table has no photo hash yet.
    auto old = factory.open(dir.path() + QStringLiteral("/old.db"), local_db_test::plainOptions());
    old->execute(QStringLiteral("CREATE TABLE patients (id INTEGER PRIMARY KEY, patient_number TEXT, patient_name TEXT, "
                                "mobile_number TEXT, age INTEGER, date_of_birth TEXT, profile_photo_path TEXT)"));
    const auto values = PatientErasureFields::scrubValuesForExistingColumns(*old, QStringLiteral("patients"));
    // The order follows the fixed list and not the table: age is declared before date_of_birth
    // above but comes last here. The id and patient number exist in the table and are still left
    // out.
    EXPECT_EQ(columns(values),
              (QStringList{"patient_name", "mobile_number", "date_of_birth", "profile_photo_path", "age"}));
}

TEST_F(PatientErasureFieldsDbTest, AScrubbedPatientKeepsItsNumberAndIdAndLosesEverythingElse)
{
    ASSERT_TRUE(records().upsertPatient({{"patient_number", QStringLiteral("P123")},
                                         {"patient_name", QStringLiteral("Asha Rao")},
                                         {"mobile_number", QStringLiteral("9876543210")},
                                         {"address", QStringLiteral("12 MG Road")},
                                         {"diagnosis", QStringLiteral("Caries")},
                                         {"date_of_birth", QStringLiteral("1990-01-01")},
                                         {"age", std::int64_t(36)},
                                         {"profile_photo_path", QStringLiteral("photos/p123.jpg")}}));
    // The id is read before the scrub so that it can be compared afterwards; a row deleted and
    // inserted again could come back with another one.
    const auto before = db().query(QStringLiteral("SELECT id FROM patients WHERE patient_number = 'P123'"));
    ASSERT_EQ(before.size(), 1);
    const auto values = PatientErasureFields::scrubValuesForExistingColumns(db(), QStringLiteral("patients"));
    QStringList sets;
    QList<SqlValue> args;
    // Column names cannot be bound as SQL parameters, so they are joined into the text while the
    // values are bound. Both lists grow together, which keeps each value in step with its
    // placeholder.
    for (const auto& [column, value] : values) {
        sets.append(column + QStringLiteral(" = ?"));
        args.append(value);
    }
    // The patient number is added last because the placeholder in the WHERE clause comes after
    // those in SET.
    args.append(SqlValue(QStringLiteral("P123")));
    db().execute(QStringLiteral("UPDATE patients SET ") + sets.join(QStringLiteral(", ")) + QStringLiteral(" WHERE patient_number = ?"),
                 args);
    const auto row = db().query(QStringLiteral("SELECT * FROM patients WHERE patient_number = 'P123'"));
    ASSERT_EQ(row.size(), 1);
    const SqlRow& r = row.first();
    EXPECT_EQ(r.value(QStringLiteral("id")).toInteger(), before.first().value(QStringLiteral("id")).toInteger());
    // The fallback text tells NULL from an empty string: a NULL column would read as "<null>" and
    // fail.
    for (const char* c : {"patient_name", "mobile_number", "address", "diagnosis", "date_of_birth", "profile_photo_path"})
        EXPECT_EQ(r.value(QString::fromLatin1(c)).toText(QStringLiteral("<null>")), QString()) << c;
    // The fallback of -1 does the same for the number, so only a stored 0 passes.
    EXPECT_EQ(r.value(QStringLiteral("age")).toInteger(-1), 0);
    EXPECT_TRUE(r.value(QStringLiteral("profile_photo_content_hash")).isNull());
}

}  // namespace
