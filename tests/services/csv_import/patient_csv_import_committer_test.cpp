/*
 * Runs the CSV import commit against the fixture's store and checks both the returned counts and
 * the rows left in the database. Rows are staged as accepted JSON, planned, and bound to a grant
 * through a digest of the session and policy; the commit then takes session, grant and policy
 * together. That order matters: planning again after the grant, or passing another policy, makes
 * the grant invalid. The refusal tests compare the code carried by the thrown exception and then
 * look at what the store still holds.
 */
#include "csv_import_store_fixture.h"
#include "runtime/halvyra_error.h"
#include "support/thrown_message.h"

#include <QDir>

using namespace csvstore;

namespace {

QString json(const JsonObject& o) { return QString::fromUtf8(JsonWriter::write(JsonValue(o))); }

// An empty number leaves the key out instead of storing an empty string, which makes the row one
// that the commit has to number itself.
JsonObject person(const QString& number, const QString& name)
{
    JsonObject o;
    if (!number.isEmpty())
        o.insert(QStringLiteral("patient_number"), number);
    o.insert(QStringLiteral("patient_name"), name);
    return o;
}

// Turns both refusal exceptions into their code. A call that throws nothing yields "<committed>",
// so an unexpected success shows as a readable mismatch; an exception of another type passes
// through and fails the test.
QString deniedCode(const std::function<void()>& call)
{
    try {
        call();
    } catch (const PrivilegedActionDenied& d) {
        return d.denialCode();
    } catch (const CsvCommitException& e) {
        return e.code();
    }
    return QStringLiteral("<committed>");
}

class PatientCsvImportCommitterTest : public CsvStoreTest {
protected:
    // The plan reflects the stored patients at this moment. A patient stored later is not in it
    // until buildPlan runs again, and the tests on stale plans depend on that gap.
    QString planned(const QList<JsonObject>& rows)
    {
        QList<std::pair<QString, QString>> staged;
        for (const auto& r : rows)
            staged.append({QStringLiteral("accepted"), json(r)});
        const QString id = rig->stagedSession(staged);
        rig->planner->buildPlan(id);
        return id;
    }
    // The digest is taken from the session as it stands at this call, so the plan must exist first
    // and the policy must equal the one handed to commit.
    PrivilegedActionGrant grantFor(const QString& id, CsvImportPolicy policy = {})
    {
        return rig->grants.authorize(rig->committer->authorizationDigest(id, policy));
    }
    // Writes the patient row directly instead of through a commit, so it adds nothing to the count
    // that patientEvents returns.
    qint64 storedPatient(const QString& number, const QString& name)
    {
        return rig->device.insertRaw(number, name);
    }
};

TEST_F(PatientCsvImportCommitterTest, CommitsInsertsAndUpdatesWithAnEventEachAndCompletesTheSession)
{
    const qint64 p7 = storedPatient(QStringLiteral("P7"), QStringLiteral("Old Name"));
    // P7 matches the stored patient and becomes an update, P8 and the row without a number become
    // inserts, and the repeated P8 row adds no patient. That gives 1 stored + 2 inserted = 3
    // patients, and 2 inserts + 1 update = 3 events.
    const QString id = planned({person("P7", "New Name"), person("P8", "Ravi"), person(QString(), "Meena"),
                                person("P8", "Ravi")});
    const auto result = rig->committer->commit(id, grantFor(id), CsvImportPolicy{});
    EXPECT_EQ(result.inserted, 2);
    EXPECT_EQ(result.matched, 1);
    EXPECT_EQ(result.updated, 1);
    EXPECT_EQ(result.generatedPatientNumbers, 1);
    EXPECT_TRUE(result.warnings.isEmpty());
    EXPECT_EQ(rig->patients(), 3);
    EXPECT_EQ(rig->patientEvents(), 3);
    EXPECT_EQ(rig->device.db->queryValue(QStringLiteral("SELECT patient_name FROM patients WHERE id = ?"), {p7}).toText(),
              QStringLiteral("New Name"));
    EXPECT_EQ(rig->state(id), QStringLiteral("complete"));
    // The counts are also kept as JSON on the session row, where they can be read without the
    // result object.
    const JsonObject stats = JsonReader::read(rig->repository->loadSession(id)->statsJson.toUtf8()).value.toObject();
    EXPECT_EQ(stats.value(QStringLiteral("inserted")).toInteger(), 2);
    EXPECT_EQ(stats.value(QStringLiteral("newPatients")).toInteger(), 2);
    EXPECT_TRUE(stats.contains(QStringLiteral("completedAt")));
}

// The commit as the store wires it (its batch holding the clock and sequence rows) stores what
// a batch that reads and writes them per event stores, over more than one page of rows.
TEST_F(PatientCsvImportCommitterTest, AHeldCounterCommitStoresWhatAPerEventCommitStores)
{
    QList<JsonObject> rows;
    for (int i = 0; i < 260; ++i) {
        // Numbers run from P100 to P359. Every tenth name is in Devanagari and each address holds
        // a line feed, so the search tables are compared for more than plain ASCII text.
        JsonObject o = person(QStringLiteral("P%1").arg(100 + i), i % 10 ? QStringLiteral("Patient %1").arg(i)
                                                                         : QString::fromUtf16(u"\u0930\u093e\u092e"));
        o.insert(QStringLiteral("address"), QStringLiteral("%1 MG Road\nWard %2").arg(i % 50).arg(i % 7));
        rows.append(o);
    }
    // Takes one rig through the same store, stage, plan and commit steps and returns its tables as
    // text. P105 is stored beforehand, so the row with i = 5 is an update and the other 259 are
    // inserts.
    const auto run = [&](Rig& r) {
        r.device.insertRaw(QStringLiteral("P105"), QStringLiteral("Stored Earlier"));
        QList<std::pair<QString, QString>> staged;
        for (const auto& o : rows)
            staged.append({QStringLiteral("accepted"), json(o)});
        const QString id = r.stagedSession(staged);
        r.planner->buildPlan(id);
        const auto result = r.committer->commit(id, r.grants.authorize(r.committer->authorizationDigest(id, {})), {});
        EXPECT_EQ(result.inserted, 259);
        EXPECT_EQ(result.updated, 1);
        QStringList out;
        // Whole rows are dumped, so a newly added column is compared too. The explicit orderings
        // keep the text independent of the order in which the database happens to return rows.
        for (const char* sql :
             {"SELECT * FROM patients ORDER BY id", "SELECT * FROM drive_outbox ORDER BY v2_sequence",
              "SELECT * FROM sync_entity_state ORDER BY entity_type, entity_id", "SELECT * FROM sync_clock",
              "SELECT * FROM sync_local_sequences", "SELECT * FROM sync_logical_clock", "SELECT * FROM csv_import_sessions",
              "SELECT rowid, patient_name, mobile_number FROM patients_search ORDER BY rowid",
              "SELECT entity_id, patient_id, title, subtitle, haystack FROM clinical_search_index ORDER BY entity_id"})
            for (const auto& row : r.device.db->query(QString::fromLatin1(sql))) {
                QStringList cells;
                // Nulls get a marker of their own so they differ from empty text, and blobs are
                // written as hex so that they compare byte for byte.
                for (qsizetype i = 0; i < row.size(); ++i)
                    cells.append(row.at(i).isNull() ? QStringLiteral("<null>")
                                 : row.at(i).type() == SqlValue::Type::Blob ? QString::fromLatin1(row.at(i).blob().toHex())
                                                                            : row.at(i).toText());
                out.append(cells.join(u'|'));
            }
        return out.join(u'\n');
    };
    const QString perEvent = run(*rig);
    // The second rig gets its own folder so that its files do not meet those of the first.
    QDir(dir.path()).mkpath(QStringLiteral("held"));
    Rig held(factory, dir.path() + QStringLiteral("/held"), clock);
    // Has to be set before run commits, since it selects how the counter rows are handled during
    // that commit.
    held.holdCounterRows = true;
    EXPECT_EQ(run(held), perEvent);
}

TEST_F(PatientCsvImportCommitterTest, MintedNumbersLieAboveEveryStoredAndFileNumber)
{
    storedPatient(QStringLiteral("P120"), QStringLiteral("Stored"));
    // Minting starts above the larger of the stored 120 and the file's 500, which gives 501 and
    // 502. The stored number carries the device's origin tag, the display number does not, and the
    // witness ends at the last number issued, 502.
    const QString id = planned({person("P500", "Filed"), person(QString(), "New One"), person(QString(), "New Two")});
    rig->committer->commit(id, grantFor(id), CsvImportPolicy{});
    const auto rows = rig->device.db->query(QStringLiteral("SELECT patient_number, display_number FROM patients WHERE "
                                                           "patient_name LIKE 'New%' ORDER BY patient_name"));
    ASSERT_EQ(rows.size(), 2);
    const QString tag = rig->device.tags->ensureOriginTag();
    EXPECT_EQ(rows[0].at(0).toText(), QStringLiteral("P501-") + tag);
    EXPECT_EQ(rows[1].at(0).toText(), QStringLiteral("P502-") + tag);
    EXPECT_EQ(rows[0].at(1).toText(), QStringLiteral("P501"));
    EXPECT_EQ(rig->device.tags->witnessSequenceFor(tag), 502);
}

TEST_F(PatientCsvImportCommitterTest, AnOutsizedFileNumberDoesNotStopNumbering)
{
    // The oversized number is stored as an ordinary insert, and the row without a number must
    // still receive one, so both patients exist afterwards.
    const QString id = planned({person("P999999999999", "Aadhaar In Number Column"), person(QString(), "New")});
    const auto result = rig->committer->commit(id, grantFor(id), CsvImportPolicy{});
    EXPECT_EQ(result.generatedPatientNumbers, 1);
    EXPECT_EQ(rig->patients(), 2);
}

TEST_F(PatientCsvImportCommitterTest, TheGrantCoversExactlyWhatWasConfirmed)
{
    const QString id = planned({person("P1", "Asha")});
    // Re-planned after the grant: P1 now exists, so the row becomes an update.
    auto grant = grantFor(id);
    storedPatient(QStringLiteral("P1"), QStringLiteral("Asha"));
    rig->planner->buildPlan(id);
    EXPECT_EQ(deniedCode([&] { rig->committer->commit(id, grant, CsvImportPolicy{}); }), QStringLiteral("grant_invalid"));
    // Another policy than the one confirmed.
    grant = grantFor(id, CsvImportPolicy{true});
    EXPECT_EQ(deniedCode([&] { rig->committer->commit(id, grant, CsvImportPolicy{false}); }), QStringLiteral("grant_invalid"));
    // A used grant.
    grant = grantFor(id);
    rig->committer->commit(id, grant, CsvImportPolicy{});
    EXPECT_EQ(rig->patients(), 1);  // updated, not doubled
    // The commit above left the session complete. Putting it back to finalizing gets past the
    // state check, so the refusal comes from the used grant.
    rig->repository->updateSessionState(id, CsvImportPhase::finalizing);
    EXPECT_EQ(deniedCode([&] { rig->committer->commit(id, grant, CsvImportPolicy{}); }), QStringLiteral("grant_invalid"));
    EXPECT_EQ(rig->patientEvents(), 1);
}

TEST_F(PatientCsvImportCommitterTest, OnlyReadySessionsCommit)
{
    const QString id = planned({person("P1", "Asha")});
    const auto grant = grantFor(id);
    // The grant was issued while the session was ready, yet the state decides: both the commit and
    // the digest report session_not_ready, not grant_invalid.
    for (const auto phase : {CsvImportPhase::preview, CsvImportPhase::complete}) {
        rig->repository->updateSessionState(id, phase);
        EXPECT_EQ(deniedCode([&] { rig->committer->commit(id, grant, CsvImportPolicy{}); }), QStringLiteral("session_not_ready"));
        EXPECT_EQ(deniedCode([&] { rig->committer->authorizationDigest(id, CsvImportPolicy{}); }), QStringLiteral("session_not_ready"));
    }
    EXPECT_EQ(rig->patients(), 0);
}

TEST_F(PatientCsvImportCommitterTest, MatchedPatientsStayUntouchedWhenThePolicySaysSo)
{
    const qint64 p7 = storedPatient(QStringLiteral("P7"), QStringLiteral("Old Name"));
    const QString id = planned({person("P7", "New Name")});
    // The row still counts as matched when updates are off; only the update count stays at zero.
    const auto result = rig->committer->commit(id, grantFor(id, CsvImportPolicy{false}), CsvImportPolicy{false});
    EXPECT_EQ(result.matched, 1);
    EXPECT_EQ(result.updated, 0);
    EXPECT_EQ(rig->device.db->queryValue(QStringLiteral("SELECT patient_name FROM patients WHERE id = ?"), {p7}).toText(),
              QStringLiteral("Old Name"));
}

TEST_F(PatientCsvImportCommitterTest, ANumberTakenAfterPlanningFailsTheWholeCommit)
{
    // The row without a number comes first and could be inserted alone. The conflict on P30 must
    // undo it as well, so the only patient left is the one stored directly, and the session stays
    // ready to commit.
    const QString id = planned({person(QString(), "Meena"), person("P30", "Ravi")});
    storedPatient(QStringLiteral("P30"), QStringLiteral("Someone Else"));
    EXPECT_EQ(deniedCode([&] { rig->committer->commit(id, grantFor(id), CsvImportPolicy{}); }),
              QStringLiteral("insert_identity_changed"));
    EXPECT_EQ(rig->patients(), 1);
    EXPECT_EQ(rig->patientEvents(), 0);
    EXPECT_EQ(rig->state(id), QStringLiteral("readyToCommit"));
}

TEST_F(PatientCsvImportCommitterTest, AFailedWitnessIsAWarningNotAFailure)
{
    // The witness is made to fail before the commit. The inserted patient stands, and the problem
    // is reported as the last warning of the result.
    rig->witnessFails = true;
    const QString id = planned({person(QString(), "Meena")});
    const auto result = rig->committer->commit(id, grantFor(id), CsvImportPolicy{});
    EXPECT_EQ(result.inserted, 1);
    ASSERT_FALSE(result.warnings.isEmpty());
    EXPECT_EQ(result.warnings.last().code, QStringLiteral("identity_witness_deferred"));
}

}  // namespace
