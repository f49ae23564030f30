/*
 * Stages rows as JSON, runs the import planner on the session and checks both the returned totals
 * and the decision written back on each row. Rows that share a key within the file fold into the
 * row that opened the group, and groups are then matched against stored patients. The tests share
 * the fixture's database and sessionId, which plan() replaces on every call, so rows() reports on
 * the session staged last. Patients must be inserted before plan() runs if they are to be matched.
 * The tests with hundreds of rows check that reading in pages does not change the grouping.
 */
#include "csv_import_store_fixture.h"
#include "runtime/halvyra_error.h"
#include "support/thrown_message.h"

#include <random>

using namespace csvstore;

namespace {

QString json(const JsonObject& o) { return QString::fromUtf8(JsonWriter::write(JsonValue(o))); }

// A null argument leaves its key out of the object altogether, so the planner sees a missing field
// and not an empty one. The name has no such test and must not be null.
JsonObject person(const char* number, const char* name, const char* mobile = nullptr, const char* dob = nullptr)
{
    JsonObject o;
    if (number)
        o.insert(QStringLiteral("patient_number"), number);
    o.insert(QStringLiteral("patient_name"), name);
    if (mobile)
        o.insert(QStringLiteral("mobile_number"), mobile);
    if (dob)
        o.insert(QStringLiteral("date_of_birth"), dob);
    return o;
}

class CsvImportPlannerTest : public CsvStoreTest {
protected:
    // One row as it stands after planning. An absent match reason is flattened to an empty string,
    // while matched stays optional so that a test can tell "no patient chosen" from an id.
    struct Planned {
        QString disposition;
        std::optional<std::int64_t> matched;
        QString reason;
        JsonObject fields;
    };
    QString sessionId;
    // Dispositions pair with rows by position, and a position past the end of that list falls back
    // to "accepted". Most tests can therefore pass rows alone.
    CsvImportPlan plan(const QList<JsonObject>& rows, const QStringList& dispositions = {})
    {
        QList<std::pair<QString, QString>> staged;
        for (int i = 0; i < rows.size(); ++i)
            staged.append({dispositions.value(i, QStringLiteral("accepted")), json(rows[i])});
        sessionId = rig->stagedSession(staged);
        return rig->planner->buildPlan(sessionId);
    }
    // The planner rewrites the canonical JSON of the rows it decides on, so fields shows the
    // merged result and not what was staged. The limit of 1000 must stay above the largest file
    // planned here, which has 990 rows.
    QList<Planned> rows()
    {
        QList<Planned> out;
        for (const auto& r : rig->repository->loadRows(sessionId, 1000))
            out.append({r.disposition, r.matchedPatientId, r.matchReason.value_or(QString()),
                        JsonReader::read(r.canonicalJson.toUtf8()).value.toObject()});
        return out;
    }
    // Writes the values as given, past the repository, so the caller must supply the form the
    // table holds: 919876543210 for a phone that a file may write as +91 98765 43210.
    qint64 stored(const QString& number, const QString& name, const QString& mobile = QString())
    {
        rig->device.db->execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name, mobile_number, city, "
                                               "created_at, updated_at) VALUES (?, ?, ?, 'Pune', '2024-01-01T00:00:00.000Z', "
                                               "'2024-01-01T00:00:00.000Z')"),
                                {number, name, mobile});
        // last_insert_rowid() reports the latest insert on this connection, so nothing else may be
        // inserted between the two statements.
        return rig->device.db->queryValue(QStringLiteral("SELECT last_insert_rowid()")).toInteger();
    }
};

TEST_F(CsvImportPlannerTest, RowsOfOnePersonFoldIntoTheFirst)
{
    // The pair differs in number prefix, letter case, spacing within the name and phone
    // punctuation. The rows fold only if the keys ignore all four.
    const auto p = plan({person("12", "Asha Rao", "+91 98765 43210"), person("p12", "  ASHA   rao", "+919876543210")});
    const auto r = rows();
    EXPECT_EQ(r[0].disposition, QStringLiteral("insert"));
    EXPECT_EQ(r[1].disposition, QStringLiteral("merged_duplicate"));
    EXPECT_EQ(r[1].reason, QStringLiteral("within_file_duplicate"));
    EXPECT_EQ(p.newPatients, 1);
    // The file supplied a number for the group, so none has to be made up.
    EXPECT_EQ(p.generatedPatientNumbers, 0);
    EXPECT_EQ(rig->state(sessionId), QStringLiteral("readyToCommit"));
    // The scratch tables never outlive the transaction.
    EXPECT_FALSE(rig->device.db->tableExists(QStringLiteral("csv_planning_members")));
}

TEST_F(CsvImportPlannerTest, DisagreeingRowsOfOneNumberAreHeldBack)
{
    // "12" and "P12" give the same number key, but the names disagree. Neither row is taken as the
    // right one: both are held back, and the total counts rows, hence 2 for a single conflict.
    const auto p = plan({person("12", "Asha Rao"), person("P12", "Ravi Kumar")});
    for (const auto& r : rows()) {
        EXPECT_EQ(r.disposition, QStringLiteral("ambiguous"));
        EXPECT_EQ(r.reason, QStringLiteral("within_file_identity_conflict"));
    }
    EXPECT_EQ(p.ambiguousRows, 2);
}

TEST_F(CsvImportPlannerTest, AFamilySharingAPhoneIsTwoPatients)
{
    // A phone by itself is no key; it counts only together with the name. Neither row has a
    // number, so both new patients need a generated one.
    const auto p = plan({person(nullptr, "Asha Rao", "9876543210"), person(nullptr, "Ravi Rao", "9876543210")});
    EXPECT_EQ(p.newPatients, 2);
    EXPECT_EQ(p.generatedPatientNumbers, 2);
}

TEST_F(CsvImportPlannerTest, MatchesAgainstStoredPatients)
{
    const qint64 p12 = stored(QStringLiteral("P12"), QStringLiteral("Asha Rao"), QStringLiteral("919876543210"));
    const qint64 tagged = stored(QStringLiteral("P40-ABCDEFGH"), QStringLiteral("Meena"));
    const qint64 twinA = stored(QStringLiteral("P50"), QStringLiteral("Twin"), QStringLiteral("919811111111"));
    // The second Twin has the same phone and name as P50, which leaves the phone-and-name lookup
    // with two candidates.
    stored(QStringLiteral("P51"), QStringLiteral("Twin"), QStringLiteral("919811111111"));
    const qint64 gone = stored(QStringLiteral("P60"), QStringLiteral("Gone"));
    // A soft delete: the row with number P60 stays in the table, so the lookup itself has to pass
    // over it.
    rig->device.db->execute(QStringLiteral("UPDATE patients SET deleted_at = '2024-02-01T00:00:00.000Z' WHERE id = ?"), {gone});
    (void)twinA;
    (void)tagged;
    plan({person("12", "Asha R. Rao"),                                // number match, name differs: update
          person(nullptr, "asha rao", "+91 98765 43210"),             // phone and name: update (same group? no: no number)
          person("P40", "Meena"),                                     // P40 is not the tagged P40-...
          person(nullptr, "Twin", "9811111111"),                      // two stored patients: ambiguous
          person("P60", "Gone")});                                    // a deleted patient is never matched
    const auto r = rows();
    // Rows 0 and 1 lead to the same stored patient but are not folded together. Row 0 has a number
    // and no phone, row 1 a phone and no number, so they share no key within the file and each
    // becomes an update with its own reason.
    EXPECT_EQ(r[0].disposition, QStringLiteral("update"));
    EXPECT_EQ(r[0].matched, p12);
    EXPECT_EQ(r[0].reason, QStringLiteral("patientNumber"));
    EXPECT_EQ(r[0].fields.value(QStringLiteral("patient_name")).toString(), QStringLiteral("Asha R. Rao"));
    EXPECT_EQ(r[1].disposition, QStringLiteral("update"));
    EXPECT_EQ(r[1].reason, QStringLiteral("phoneAndName"));
    // The file row had no number. P12 comes from the stored patient, whose values fill what the
    // file leaves out.
    EXPECT_EQ(r[1].fields.value(QStringLiteral("patient_number")).toString(), QStringLiteral("P12"));
    EXPECT_EQ(r[2].disposition, QStringLiteral("insert"));
    EXPECT_EQ(r[3].disposition, QStringLiteral("ambiguous"));
    EXPECT_EQ(r[3].reason, QStringLiteral("existing_identity_conflict"));
    // With two candidates no id is recorded. The later case of a differing number has a single
    // candidate and keeps its id.
    EXPECT_FALSE(r[3].matched);
    EXPECT_EQ(r[4].disposition, QStringLiteral("insert"));

    // Phone and name match, but the file gives another number: held back with that patient.
    plan({person("P77", "Asha Rao", "9876543210")});
    // The earlier plan proposed renaming this patient to "Asha R. Rao", yet "Asha Rao" still
    // matches: planning writes decisions on the staged rows and leaves the patients table alone.
    const auto again = rows();
    EXPECT_EQ(again[0].disposition, QStringLiteral("ambiguous"));
    EXPECT_EQ(again[0].matched, p12);
    EXPECT_EQ(again[0].reason, QStringLiteral("phoneAndName"));
}

// Groups are read back a page at a time: a group larger than a page, groups whose rows lie on
// different pages, and a key that an earlier row of the same page brought must all plan as if
// the file were read in one piece.
TEST_F(CsvImportPlannerTest, GroupsAcrossPagesPlanAsOne)
{
    QList<JsonObject> file;
    // Even rows all belong to P500 and odd rows are 300 separate people, so the large group is
    // spread over the whole file instead of lying in one run.
    for (int i = 0; i < 600; ++i) {
        if (i % 2 == 0) {
            JsonObject row = person("500", "Asha Rao", "+91 98765 43210");
            row.insert(QStringLiteral("city"), QStringLiteral("City %1").arg(i));  // later values win
            file.append(row);
        } else {
            const QByteArray name = "Patient " + QByteArray::number(i);
            // Starting at 10,000 keeps the tail at five digits, so each phone has ten: row 1 gets
            // 9810010001 and row 599 gets 9810010599.
            const QByteArray phone = "98100" + QByteArray::number(10'000 + i);
            file.append(person(nullptr, name.constData(), phone.constData()));
        }
    }
    file.append(person(nullptr, "ASHA  rao", "9876543210"));  // record 601: joins by phone and name
    file.append(person("P777", "Ravi Kumar", "9822222222"));   // 602 brings both keys...
    file.append(person(nullptr, "Ravi Kumar", "9822222222"));  // 603 ...and joins in the same page
    const auto p = plan(file);
    const auto r = rows();
    ASSERT_EQ(r.size(), 603);
    EXPECT_EQ(r[0].disposition, QStringLiteral("insert"));
    // 598 is the last even index below 600. Record 601 joins the same group later but has no city,
    // and a missing value does not replace an earlier one.
    EXPECT_EQ(r[0].fields.value(QStringLiteral("city")).toString(), QStringLiteral("City 598"));
    for (int i = 2; i < 600; i += 2)
        ASSERT_EQ(r[i].disposition, QStringLiteral("merged_duplicate")) << i;
    for (int i = 1; i < 600; i += 2)
        ASSERT_EQ(r[i].disposition, QStringLiteral("insert")) << i;
    EXPECT_EQ(r[600].disposition, QStringLiteral("merged_duplicate"));
    EXPECT_EQ(r[601].disposition, QStringLiteral("insert"));
    EXPECT_EQ(r[602].disposition, QStringLiteral("merged_duplicate"));
    // One patient for P500, 300 for the odd rows and one for P777. The odd rows are the ones
    // without a number anywhere in their group, hence 300 generated numbers.
    EXPECT_EQ(p.newPatients, 1 + 300 + 1);
    EXPECT_EQ(p.generatedPatientNumbers, 300);
    EXPECT_EQ(p.ambiguousRows, 0);
}

// Rows of one person come with the chart number, the mobile number or both, spread over four
// pages in no order. A row's group is the one that first brought its number key, else its
// phone-and-name key, so a person may well be split over groups. The same rule read over the
// whole file in memory says which row opens each group; the planner, which sees a page at a time,
// must agree on every row.
TEST_F(CsvImportPlannerTest, PagedGroupingFollowsTheFirstRowThatBroughtEachKey)
{
    // The fixed seed, with % instead of a library distribution, yields the same rows on every
    // platform: the output of mt19937 is laid down by the standard, that of the distributions is
    // not. Changing the order or number of draws changes the whole file.
    std::mt19937 random(20'240'611);
    QList<JsonObject> file;
    for (int i = 0; i < 990; ++i) {
        const int who = int(random() % 120);
        const int shape = int(random() % 10);  // 0-2 number only, 3-5 phone only, 6-8 both, 9 neither
        JsonObject row;
        if (shape < 3 || (shape >= 6 && shape < 9))
            row.insert(QStringLiteral("patient_number"), QStringLiteral("P%1").arg(9000 + who));
        const QString name = QStringLiteral("Person %1").arg(who);
        // Even rows carry the name in capitals, so the phone-and-name key has to ignore case for a
        // person's rows to meet.
        row.insert(QStringLiteral("patient_name"), i % 2 ? name : name.toUpper());
        if (shape >= 3 && shape < 9)
            row.insert(QStringLiteral("mobile_number"), QStringLiteral("98%1").arg(20'000'000 + who));
        file.append(row);
    }
    // Each map leads from a key to the index of the row that opened its group. numbered holds the
    // groups in which some row had a number, even if that row came after the opener.
    QHash<QString, int> numberOwner, phoneOwner;
    QList<int> groupOf;
    QSet<int> numbered;
    for (int i = 0; i < file.size(); ++i) {
        const QString n = CsvImportPlanner::numberKey(file[i]);
        const QString k = CsvImportPlanner::phoneNameKey(file[i]);
        // A row that finds no known key keeps its own index and opens a group. The number is tried
        // first, so it decides when the two keys point to different groups.
        int group = i;
        if (!n.isEmpty() && numberOwner.contains(n))
            group = numberOwner.value(n);
        else if (!k.isEmpty() && phoneOwner.contains(k))
            group = phoneOwner.value(k);
        // A new key is filed under the group, not under the row. If row 4 opens with a number and
        // row 9 adds the phone, the phone leads to 4. A known key is never moved: if row 0 has the
        // number, row 1 the phone and row 2 both, row 2 joins 0 while the phone still leads to 1.
        if (!n.isEmpty() && !numberOwner.contains(n))
            numberOwner.insert(n, group);
        if (!k.isEmpty() && !phoneOwner.contains(k))
            phoneOwner.insert(k, group);
        groupOf.append(group);
        if (!n.isEmpty())
            numbered.insert(group);
    }
    const auto p = plan(file);
    const auto r = rows();
    ASSERT_EQ(r.size(), file.size());
    int groups = 0, generated = 0;
    for (int i = 0; i < file.size(); ++i) {
        const bool opens = groupOf[i] == i;
        ASSERT_EQ(r[i].disposition, opens ? QStringLiteral("insert") : QStringLiteral("merged_duplicate")) << i;
        groups += opens;
        // For an opening row the group index equals i, so i can be looked up in numbered directly.
        generated += opens && !numbered.contains(i);
    }
    EXPECT_GT(file.size() - groups, 500);  // the fixture does fold most rows
    EXPECT_EQ(p.newPatients, groups);
    EXPECT_EQ(p.generatedPatientNumbers, generated);
    EXPECT_EQ(p.ambiguousRows, 0);
}

TEST_F(CsvImportPlannerTest, StagedRejectsAreOnlyCountedAndBadStatesRefused)
{
    // The last two rows are empty objects. They pass through because rows staged as rejected or
    // ambiguous are counted without being planned.
    const auto p = plan({person("1", "A"), JsonObject{}, JsonObject{}}, {"accepted", "rejected", "ambiguous"});
    EXPECT_EQ(p.rejectedRows, 1);
    EXPECT_EQ(p.ambiguousRows, 1);
    EXPECT_EQ(rows()[1].disposition, QStringLiteral("rejected"));
    // Planning left the session at readyToCommit, so the state is set by hand to reach one that
    // buildPlan refuses.
    rig->repository->updateSessionState(sessionId, CsvImportPhase::complete);
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { rig->planner->buildPlan(sessionId); }),
              QStringLiteral("CSV import session cannot be planned in this state"));
    // A default-constructed planner has no database. The static helpers for keys and merging work
    // without one, but buildPlan must refuse.
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { CsvImportPlanner().buildPlan(sessionId); }),
              QStringLiteral("buildPlan requires a database-backed planner"));
}

TEST_F(CsvImportPlannerTest, AMalformedRowLeavesTheSessionAsItWas)
{
    sessionId = rig->stagedSession({{QStringLiteral("accepted"), json(person("1", "A"))}});
    // '[]' is valid JSON of the wrong kind, so the row parses and fails only at the check for an
    // object. The missing WHERE is fine because this test stages a single row.
    rig->device.db->execute(QStringLiteral("UPDATE csv_import_rows SET canonical_json = '[]'"));
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { rig->planner->buildPlan(sessionId); }), QStringLiteral("Expected a JSON object"));
    EXPECT_EQ(rig->state(sessionId), QStringLiteral("staging"));
    EXPECT_FALSE(rig->device.db->tableExists(QStringLiteral("csv_planning_keys")));
}

TEST(CsvImportPlannerMergeTest, BlankIncomingValuesNeverErase)
{
    // The first argument is the incoming row, the second the existing record. "New" replaces
    // "Old", the blank city gives way to "Pune", and bogus and id are both dropped, so unknown
    // keys are filtered from either side.
    const JsonObject merged = CsvImportPlanner::merge(
        JsonObject{{QStringLiteral("patient_name"), "New"}, {QStringLiteral("city"), "  "}, {QStringLiteral("bogus"), "x"}},
        JsonObject{{QStringLiteral("patient_name"), "Old"}, {QStringLiteral("city"), "Pune"}, {QStringLiteral("id"), 4}});
    EXPECT_EQ(merged, (JsonObject{{QStringLiteral("patient_name"), "New"}, {QStringLiteral("city"), "Pune"}}));
}

}  // namespace
