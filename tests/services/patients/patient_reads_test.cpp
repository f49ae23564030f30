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
    // The hub's explicit alias rule finds another spelling of the number.
    device->insertRaw(QStringLiteral(" p7"), QStringLiteral("Seven"));
    EXPECT_TRUE(records().reader().getPatientByAlias(QStringLiteral("'P7'")));
    EXPECT_TRUE(records().reader().getPatientByAlias(QStringLiteral("7")));
    device->open = false;
    EXPECT_THROW(records().reader().getPatientDirectory(QString()), StateError);
    EXPECT_EQ(records().reader().getPatientCount(), 0);
}

// One patient is read by exactly its stored chart number: no case folding, no aliases beyond
// "P" before bare digits (which wins over a legacy row stored under the digits alone).
TEST_F(PatientReadsTest, GetPatientIsExactAndCaseSensitive)
{
    device->insertRaw(QStringLiteral("P7"), QStringLiteral("Seven"));
    device->insertRaw(QStringLiteral("0012"), QStringLiteral("Legacy twelve"));
    device->insertRaw(QStringLiteral("123"), QStringLiteral("Legacy 123"));
    device->insertRaw(QStringLiteral("P123"), QStringLiteral("Tagged 123"));
    device->insertRaw(QStringLiteral("'P9'"), QStringLiteral("Quoted nine"));
    device->insertRaw(QStringLiteral(" P8"), QStringLiteral("Spaced eight"));
    struct Case {
        const char* asked;
        const char* found;  // nullptr: nothing
    };
    const Case cases[] = {
        {"P7", "Seven"},          {" P7 ", "Seven"},        {"\"P7\"", "Seven"},  {"p7", nullptr},
        {"7", "Seven"},           {"P0012", nullptr},       {"0012", "Legacy twelve"}, {"12", nullptr},
        {"123", "Tagged 123"},    {"p123", nullptr},        {"P9", "Quoted nine"},  {" P8", "Spaced eight"},
        {"P8", nullptr},          {"", nullptr},
    };
    for (const Case& c : cases) {
        const auto row = records().reader().getPatient(QString::fromLatin1(c.asked));
        if (!c.found) {
            EXPECT_FALSE(row) << c.asked;
            continue;
        }
        ASSERT_TRUE(row) << c.asked;
        EXPECT_EQ(row->value(QStringLiteral("patient_name")).toString(), QString::fromLatin1(c.found)) << c.asked;
    }
    // The alias rule is the hub's, asked for by name.
    EXPECT_EQ(records().reader().getPatientByAlias(QStringLiteral("p7"))->value(QStringLiteral("patient_name")).toString(),
              QStringLiteral("Seven"));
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
