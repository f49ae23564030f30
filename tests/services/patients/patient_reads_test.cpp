#include "patient_store_fixture.h"

#include "runtime/state_error.h"

using namespace patienttest;

namespace {

class PatientReadsTest : public PatientStoreTest {};

TEST_F(PatientReadsTest, NewPatientIsFoundAtOnceAndByAlias)
{
    const QString n = device->register_(QStringLiteral("Ram Kumar"), QStringLiteral("9876543210"));
    const auto hits = records().reader().getPatientDirectory(QStringLiteral("ram kum"));
    ASSERT_EQ(hits.size(), 1);
    EXPECT_EQ(hits.first().value(QStringLiteral("patient_number")).toString(), n);
    EXPECT_EQ(hits.first().keys().size(), 7);
    device->insertRaw(QStringLiteral(" p7"), QStringLiteral("Seven"));
    EXPECT_TRUE(records().reader().getPatient(QStringLiteral("'P7'")));
    EXPECT_TRUE(records().reader().getPatient(QStringLiteral("7")));
    device->open = false;
    EXPECT_THROW(records().reader().getPatientDirectory(QString()), StateError);
    EXPECT_EQ(records().reader().getPatientCount(), 0);
}

TEST_F(PatientReadsTest, StreamPagesByFiveHundred)
{
    db().transaction([&](Database& tx) {
        for (int i = 1; i <= 1001; ++i)
            tx.execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name) VALUES (?, 'x')"),
                       {QStringLiteral("P") + QString::number(i)});
    });
    std::vector<qsizetype> pages;
    records().reader().streamAllPatients([&](const QList<JsonObject>& page) {
        pages.push_back(page.size());
        return true;
    });
    EXPECT_EQ(pages, (std::vector<qsizetype>{500, 500, 1}));
    EXPECT_EQ(records().reader().getPatientCount(), 1001);
}

}  // namespace
