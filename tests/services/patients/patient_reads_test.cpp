#include "patient_store_fixture.h"

#include "runtime/state_error.h"
#include "services/compression_engine.h"
#include "services/patients/patient_identity.h"
#include "services/patients/patient_record_reader.h"
#include "services/phone_identity.h"
#include "storage/sql_raw_page.h"
#include "storage/sql_row.h"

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
    // The directory's rows are the directory's columns of the patients' maps, in that order: the
    // cleaned texts, the canonical phone and the derived display number among them.
    device->insertRaw(QStringLiteral("P00031-ABCDEFGH"), QStringLiteral("  'Ram Lal' "));
    for (const QString& query : {QStringLiteral("ram"), QString()}) {
        const QList<JsonObject> rows = records().reader().getPatientDirectory(query);
        const QList<JsonObject> maps =
            query.isEmpty() ? records().reader().readPatients() : records().reader().searchPatients(query);
        ASSERT_EQ(rows.size(), maps.size());
        ASSERT_EQ(rows.size(), query.isEmpty() ? 2 : std::max<qsizetype>(rows.size(), 1));
        for (qsizetype i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].keys(), PatientRecordReader::directoryColumns());
            for (const QString& column : PatientRecordReader::directoryColumns())
                EXPECT_EQ(rows[i].value(column), maps[i].value(column)) << qPrintable(column);
        }
    }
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

    // The next page is read while a page is handed over: every patient comes once and in order,
    // a stop or a failure of the caller ends the stream at that page, and a stream run on the
    // database's own thread (inside a transaction) reads its pages in turn instead of waiting
    // for that thread.
    QStringList numbers;
    records().reader().streamAllPatients([&](const QList<JsonObject>& page) {
        for (const JsonObject& p : page)
            numbers.append(p.value(QStringLiteral("patient_number")).toString());
        return true;
    });
    ASSERT_EQ(numbers.size(), 1001);
    for (int i = 0; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], QStringLiteral("P") + QString::number(i + 1));
    int calls = 0;
    records().reader().streamAllPatients([&](const QList<JsonObject>&) { return ++calls < 2; });
    EXPECT_EQ(calls, 2);
    calls = 0;
    EXPECT_THROW(records().reader().streamAllPatients([&](const QList<JsonObject>&) -> bool {
        ++calls;
        throw StateError(QStringLiteral("stop"));
    }),
                 StateError);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(records().reader().getPatientCount(), 1001);

    // The stream of members gives the same pages as the stream of maps, and stops the same way.
    QList<QList<JsonObject>> mapped;
    records().reader().streamAllPatients([&](const QList<JsonObject>& page) {
        mapped.append(page);
        return true;
    });
    qsizetype at = 0;
    records().reader().streamAllPatientMembers([&](const PatientMemberPage& page) {
        EXPECT_LT(at, mapped.size());
        if (at >= mapped.size())
            return false;
        EXPECT_EQ(page.size(), mapped[at].size());
        for (qsizetype i = 0; i < page.size() && i < mapped[at].size(); ++i) {
            EXPECT_EQ(page.map(i), mapped[at][i]) << at << "/" << i;
            EXPECT_EQ(page.map(i).keys(), mapped[at][i].keys()) << at << "/" << i;
        }
        ++at;
        return true;
    });
    EXPECT_EQ(at, mapped.size());
    calls = 0;
    records().reader().streamAllPatientMembers([&](const PatientMemberPage&) { return ++calls < 2; });
    EXPECT_EQ(calls, 2);
    // A failure of the caller while the next page is being read ends the stream with it, and
    // the database serves the next read at once; inside a transaction the pages come in turn.
    calls = 0;
    EXPECT_THROW(records().reader().streamAllPatientMembers([&](const PatientMemberPage&) -> bool {
        ++calls;
        throw StateError(QStringLiteral("stop"));
    }),
                 StateError);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(records().reader().getPatientCount(), 1001);
    const qsizetype membersInside = db().transaction([&](Database& tx) {
        qsizetype n = 0;
        records().reader().streamAllPatientMembers([&](const PatientMemberPage& page) {
            n += page.size();
            return true;
        }, std::shared_ptr<Database>(&tx, [](Database*) {}));
        return n;
    });
    EXPECT_EQ(membersInside, 1001);
    const qsizetype inside = db().transaction([&](Database& tx) {
        qsizetype n = 0;
        records().reader().streamAllPatients([&](const QList<JsonObject>& page) {
            n += page.size();
            return true;
        }, std::shared_ptr<Database>(&tx, [](Database*) {}));
        return n;
    });
    EXPECT_EQ(inside, 1001);
}

// The stream and the directory map result rows straight to patient maps; every kind of stored
// value must come out as the map of the same row read as a stored row, member for member and
// in the same order.
TEST(PatientRecordMapping, ResultRowsGiveTheMapsOfTheirStoredRows)
{
    SettableClock clock;
    clock.setLocal(2026, 3, 1, 10);
    const auto columns = QSharedPointer<const QStringList>::create(QStringList{
        QStringLiteral("id"), QStringLiteral("patient_number"), QStringLiteral("patient_name"),
        QStringLiteral("mobile_number"), QStringLiteral("contact_number"), QStringLiteral("email_address"),
        QStringLiteral("address"), QStringLiteral("remarks"), QStringLiteral("diagnosis"), QStringLiteral("city"),
        QStringLiteral("profile_photo_path"), QStringLiteral("date_of_birth"), QStringLiteral("age"),
        QStringLiteral("display_number"), QStringLiteral("weight"), QStringLiteral("city")});
    const QByteArray email = CompressionEngine::compressText(QStringLiteral("asha@example.in"));
    struct Case {
        const char* what;
        QList<SqlValue> values;
    };
    const QList<Case> cases{
        {"plain",
         {SqlValue(qint64(7)), QStringLiteral("P7"), QStringLiteral("Asha K"), QStringLiteral("9876543210"), SqlValue(),
          SqlValue(email), QStringLiteral(" 12, MG Road "), SqlValue(qint64(5)), SqlValue(), QStringLiteral("Pune"),
          SqlValue(QByteArray("\x01\x02")), QStringLiteral("2000-08-15"), SqlValue(qint64(3)), SqlValue(), SqlValue(61.5),
          QStringLiteral("Mumbai")}},
        {"to clean",
         {SqlValue(qint64(8)), QStringLiteral(" 'P8' "), QStringLiteral("  \"Ravi\"  "), QStringLiteral(" 98765 43210 "),
          QStringLiteral("'+91 98220 12345'"), QStringLiteral("not compressed"), SqlValue(QByteArray("junk")),
          QStringLiteral(""), QStringLiteral("x"), QStringLiteral("'"), QStringLiteral("\"\""),
          QStringLiteral("2099-01-01"), SqlValue(), QStringLiteral("  "), SqlValue(), SqlValue()}},
        {"numbered",
         {SqlValue(qint64(9)), QStringLiteral("P9"), SqlValue(), SqlValue(qint64(98765)), QStringLiteral("call me"),
          SqlValue(), SqlValue(), SqlValue(), SqlValue(), SqlValue(), SqlValue(), QStringLiteral("not a date"),
          SqlValue(qint64(40)), QStringLiteral("9"), SqlValue(), SqlValue()}},
    };
    QList<SqlRow> rows;
    for (const Case& c : cases)
        rows.append(SqlRow(columns, c.values));
    const QList<JsonObject> direct = PatientRecordReader::mapPatientRecords(rows, clock);
    ASSERT_EQ(direct.size(), cases.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const JsonObject stored = PatientRecordReader::mapPatientRecord(SyncStoredRow::fromSql(rows[i]), clock);
        EXPECT_EQ(direct[i], stored) << cases[i].what;
        EXPECT_EQ(direct[i].keys(), stored.keys()) << cases[i].what;
    }
    // What the maps hold, read against the rules they follow.
    const JsonObject& plain = direct[0];
    EXPECT_EQ(plain.keys(), (QStringList{QStringLiteral("id"), QStringLiteral("patient_number"),
                                         QStringLiteral("patient_name"), QStringLiteral("mobile_number"),
                                         QStringLiteral("contact_number"), QStringLiteral("city"),
                                         QStringLiteral("profile_photo_path"), QStringLiteral("date_of_birth"),
                                         QStringLiteral("age"), QStringLiteral("display_number"), QStringLiteral("weight"),
                                         QStringLiteral("email_address"), QStringLiteral("address"),
                                         QStringLiteral("remarks"), QStringLiteral("diagnosis"),
                                         QStringLiteral("medical_history"), QStringLiteral("referred_by"),
                                         QStringLiteral("groups"), QStringLiteral("patient_notes")}));
    EXPECT_EQ(plain.value(QStringLiteral("email_address")).toString(), QStringLiteral("asha@example.in"));
    EXPECT_EQ(plain.value(QStringLiteral("address")).toString(), QStringLiteral(" 12, MG Road "));
    EXPECT_EQ(plain.value(QStringLiteral("remarks")).toString(), QString());
    EXPECT_TRUE(plain.value(QStringLiteral("profile_photo_path")).isNull());
    EXPECT_EQ(plain.value(QStringLiteral("city")).toString(), QStringLiteral("Mumbai"));  // the later column
    EXPECT_EQ(plain.value(QStringLiteral("age")).toInteger(), 25);
    EXPECT_EQ(plain.value(QStringLiteral("weight")).toReal(), 61.5);
    const JsonObject& cleaned = direct[1];
    EXPECT_EQ(cleaned.value(QStringLiteral("patient_number")).toString(), QStringLiteral("P8"));
    EXPECT_EQ(cleaned.value(QStringLiteral("patient_name")).toString(), QStringLiteral("Ravi"));
    EXPECT_EQ(cleaned.value(QStringLiteral("mobile_number")).toString(), PhoneIdentity::canonical(u"98765 43210"));
    EXPECT_EQ(cleaned.value(QStringLiteral("contact_number")).toString(), PhoneIdentity::canonical(u"+91 98220 12345"));
    EXPECT_EQ(cleaned.value(QStringLiteral("city")).toString(), QString());
    EXPECT_TRUE(cleaned.value(QStringLiteral("age")).isNull());  // born in the future: no age
    EXPECT_FALSE(cleaned.value(QStringLiteral("display_number")).toString().isEmpty());
    EXPECT_EQ(cleaned.value(QStringLiteral("address")).toString(), QString());  // a blob that does not inflate
    EXPECT_EQ(direct[2].value(QStringLiteral("mobile_number")).toInteger(), 98765);
    EXPECT_EQ(direct[2].value(QStringLiteral("display_number")).toString(), QStringLiteral("9"));
    EXPECT_EQ(direct[2].value(QStringLiteral("age")).toInteger(), 40);

    // A row without the derived members' columns: the display number follows the row's own
    // members, then the compressed texts, and the age comes last.
    const auto narrow = QSharedPointer<const QStringList>::create(
        QStringList{QStringLiteral("patient_number"), QStringLiteral("date_of_birth")});
    const JsonObject derived = PatientRecordReader::mapPatientRecords(
        {SqlRow(narrow, {QStringLiteral("P00012-ABCDEFGH"), QStringLiteral("2000-08-15")})}, clock).first();
    EXPECT_EQ(derived.keys(), (QStringList{QStringLiteral("patient_number"), QStringLiteral("date_of_birth"),
                                           QStringLiteral("display_number"), QStringLiteral("email_address"),
                                           QStringLiteral("address"), QStringLiteral("remarks"),
                                           QStringLiteral("diagnosis"), QStringLiteral("medical_history"),
                                           QStringLiteral("referred_by"), QStringLiteral("groups"),
                                           QStringLiteral("patient_notes"), QStringLiteral("age")}));
    EXPECT_EQ(derived.value(QStringLiteral("display_number")).toString(),
              PatientIdentity::displayOf(QStringLiteral("P00012-ABCDEFGH")));
    EXPECT_EQ(derived.value(QStringLiteral("age")).toInteger(), 25);

    // Rows of one read whose derived members differ (both, the display number alone, the age
    // alone, neither) each get their own keys, in turn and again, as a row read alone would.
    QList<SqlRow> mixed;
    for (int round = 0; round < 2; ++round) {
        mixed.append(SqlRow(narrow, {QStringLiteral("P00012-ABCDEFGH"), QStringLiteral("2000-08-15")}));
        mixed.append(SqlRow(narrow, {QStringLiteral("P00013-ABCDEFGH"), SqlValue()}));
        mixed.append(SqlRow(narrow, {SqlValue(), QStringLiteral("1990-01-01")}));
        mixed.append(SqlRow(narrow, {SqlValue(), QStringLiteral("2099-01-01")}));
    }
    const QList<JsonObject> shaped = PatientRecordReader::mapPatientRecords(mixed, clock);
    ASSERT_EQ(shaped.size(), mixed.size());
    for (qsizetype i = 0; i < mixed.size(); ++i) {
        const JsonObject alone = PatientRecordReader::mapPatientRecords({mixed[i]}, clock).first();
        EXPECT_EQ(shaped[i], alone) << i;
        EXPECT_EQ(shaped[i].keys(), alone.keys()) << i;
    }
    // The members of a page are those maps', member for member and in order, whether the page
    // is read from result rows or from the same rows' raw cells.
    for (const QList<SqlRow>* read : {&rows, &mixed}) {
        const QList<JsonObject> maps = PatientRecordReader::mapPatientRecords(*read, clock);
        SqlRawPage raw(QSharedPointer<const QStringList>::create(read->first().columns()));
        for (const SqlRow& row : *read)
            for (const SqlValue& v : row.values())
                raw.append(v);
        for (const PatientMemberPage& page :
             {PatientRecordReader::memberPage(*read, clock), PatientRecordReader::memberPage(raw, clock)}) {
            ASSERT_EQ(page.size(), maps.size());
            for (qsizetype i = 0; i < page.size(); ++i) {
                EXPECT_EQ(page.map(i), maps[i]) << i;
                EXPECT_EQ(page.map(i).keys(), maps[i].keys()) << i;
            }
        }
    }
    EXPECT_EQ(shaped[0].value(QStringLiteral("age")).toInteger(), 25);
    EXPECT_EQ(shaped[4].value(QStringLiteral("age")).toInteger(), 25);
    EXPECT_FALSE(shaped[1].contains(QStringLiteral("age")));
    EXPECT_FALSE(shaped[2].contains(QStringLiteral("display_number")));
}

}  // namespace
