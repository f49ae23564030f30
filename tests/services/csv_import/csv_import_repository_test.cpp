/*
 * Runs the import repository against the fixture's database and checks what its writes leave
 * behind, partly through the repository's own reads and partly through plain SQL. A session has to
 * exist first; rows, issues and decisions are then attached to its id. The clock is set by hand,
 * which makes changes of updated_at and the age of a session exact. Many cases force a failure
 * midway and then count rows to show that nothing was kept. The last test concerns the in-process
 * registry of active sessions and needs no database.
 */
#include "csv_import_store_fixture.h"
#include "services/csv_import/csv_import_active_session_registry.h"
#include "runtime/halvyra_error.h"
#include "support/thrown_message.h"

using namespace csvstore;

namespace {

class CsvImportRepositoryTest : public CsvStoreTest {
protected:
    CsvImportRepository& repo() { return *rig->repository; }
    // The spaces around the name are deliberate: the creation test expects list.csv back.
    QString create() { return repo().createSession(QStringLiteral("{}"), QStringLiteral(" list.csv "), 10, QStringLiteral("{}")); }
    // Reads the column directly, so that comparing two values shows whether a call touched the
    // session.
    QString updatedAt(const QString& id)
    {
        return rig->device.db->queryValue(QStringLiteral("SELECT updated_at FROM csv_import_sessions WHERE id = ?"), {id}).toText();
    }
    static CsvStagedRowDraft row(std::int64_t n, QString hash = QStringLiteral("abc"))
    {
        return CsvStagedRowDraft{n, QStringLiteral("accepted"), QStringLiteral("{\"patient_name\":\"A\"}"), hash, std::nullopt, std::nullopt};
    }
    // An issue without a record number belongs to the file as a whole.
    static CsvImportIssueDraft issue(std::optional<std::int64_t> record, QString code = QStringLiteral("x"))
    {
        return CsvImportIssueDraft{code, QStringLiteral("warning"), QStringLiteral("Something."), record, std::nullopt};
    }
};

TEST_F(CsvImportRepositoryTest, CreateChecksItsArgumentsInOrderAndWritesNothingOnRefusal)
{
    // The name is blank, the size negative and the stats malformed, yet the name is what gets
    // reported, so it is checked before the other two.
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { repo().createSession(QStringLiteral("{}"), QStringLiteral("  "), -1, QStringLiteral("x")); }),
              QStringLiteral("Must not be blank"));
    // An array is valid JSON but not an object, which gets a different message from the unparsable
    // "{" in the next case.
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { repo().createSession(QStringLiteral("[1]"), QStringLiteral("a"), 1, QStringLiteral("{}")); }),
              QStringLiteral("mappingJson must contain a JSON object"));
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { repo().createSession(QStringLiteral("{}"), QStringLiteral("a"), 1, QStringLiteral("{")); }),
              QStringLiteral("statsJson must contain valid JSON"));
    EXPECT_EQ(rig->count(QStringLiteral("SELECT COUNT(*) FROM csv_import_sessions")), 0);
    const QString id = create();
    const auto s = repo().loadSession(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sourceName, QStringLiteral("list.csv"));
    EXPECT_EQ(s->state, CsvImportPhase::staging);
    EXPECT_EQ(s->mappingVersion, 1);
}

TEST_F(CsvImportRepositoryTest, StagingIsAllOrNothingAndTouchesTheSession)
{
    const QString id = create();
    const QString before = updatedAt(id);
    // The clock has to move before the call. Otherwise an unwanted touch would write the same time
    // again and go unseen.
    clock->set(clock->now().plusSeconds(5));
    repo().stageRows({}, id);
    EXPECT_EQ(updatedAt(id), before);  // an empty list touches nothing

    QList<CsvStagedRowDraft> drafts;
    // The blank hash sits at record 200, behind 199 good rows, so a count of zero shows that the
    // good ones were not kept either.
    for (int i = 1; i <= 250; ++i)
        drafts.append(row(i, i == 200 ? QStringLiteral("  ") : QStringLiteral("h")));
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { repo().stageRows(drafts, id); }), QStringLiteral("Must not be blank"));
    EXPECT_EQ(rig->count(QStringLiteral("SELECT COUNT(*) FROM csv_import_rows")), 0);

    repo().stageRows({row(3, QStringLiteral("first"))}, id);
    // Staging a record number again replaces the earlier row: one row remains, with the later
    // hash.
    repo().stageRows({row(3, QStringLiteral("second"))}, id);
    const auto rows = repo().loadRows(id, 10);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().sourceHash, QStringLiteral("second"));
    EXPECT_NE(updatedAt(id), before);

    // A session deleted meanwhile: the touch fails and the rows of that call are not kept.
    repo().discardSession(id);
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { repo().stageRows({row(4)}, id); }), QStringLiteral("CSV import session is unavailable"));
    // Zero also shows that discarding the session removed record 3, which had been staged
    // successfully.
    EXPECT_EQ(rig->count(QStringLiteral("SELECT COUNT(*) FROM csv_import_rows")), 0);
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { repo().updateSessionState(id, CsvImportPhase::failed); }),
              QStringLiteral("CSV import session is unavailable"));
}

TEST_F(CsvImportRepositoryTest, IssuesForRecordsComeFileLevelFirstWithinTheClampedLimit)
{
    const QString id = create();
    // The insertion order is neither the record order nor the expected order, so the result shows
    // that the query sorts.
    repo().addIssues({issue(7, QStringLiteral("seven")), issue(std::nullopt, QStringLiteral("file")),
                      issue(3, QStringLiteral("three")), issue(9, QStringLiteral("nine"))},
                     id);
    // Another session's issues, file-level ones included, never mix in.
    repo().addIssues({issue(3, QStringLiteral("other three")), issue(std::nullopt, QStringLiteral("other file"))}, create());
    // Without record numbers the result is empty, even though this session does have a file-level
    // issue.
    EXPECT_TRUE(repo().loadIssuesForSourceRecords(id, {}).isEmpty());
    EXPECT_TRUE(repo().loadIssuesForSourceRecords(id, {3}, 0).isEmpty());
    QStringList codes;
    // Asking for 7, 3 and 7 returns the file-level issue unasked, then 3, then 7 once. Record 9
    // was not requested and stays out.
    for (const auto& i : repo().loadIssuesForSourceRecords(id, {7, 3, 7}))
        codes.append(i.code);
    EXPECT_EQ(codes, (QStringList{"file", "three", "seven"}));

    QList<CsvImportIssueDraft> many;
    for (int i = 0; i < 1200; ++i)
        many.append(issue(1));
    repo().addIssues(many, id);
    // 1200 issues lie on record 1 and 5000 are asked for, but the limit is clamped to 1000.
    EXPECT_EQ(repo().loadIssuesForSourceRecords(id, {1}, 5000).size(), 1000);
}

// A staging batch is one commit: its rows and issues land together, in order, or not at all.
TEST_F(CsvImportRepositoryTest, ABatchKeepsItsRowsAndIssuesTogether)
{
    const QString id = create();
    const QString before = updatedAt(id);
    clock->set(clock->now().plusSeconds(5));
    repo().stageBatch({}, {}, id);
    EXPECT_EQ(updatedAt(id), before);

    QList<CsvStagedRowDraft> rows;
    QList<CsvImportIssueDraft> issues;
    for (int i = 1; i <= 250; ++i)
        rows.append(row(i, QStringLiteral("h%1").arg(i)));
    // Every seventh issue, such as c7 and c14, has no record number, so both kinds are mixed
    // through the batch.
    for (int i = 1; i <= 300; ++i)
        issues.append(issue(i % 7 ? std::optional<std::int64_t>(i) : std::nullopt, QStringLiteral("c%1").arg(i)));
    auto bad = issues;
    // The fault is in the last of 300 issues. The zero counts further down cover this failure as
    // well as the one forced by the trigger.
    bad[299].code = QStringLiteral(" ");
    EXPECT_ANY_THROW(repo().stageBatch(rows, bad, id));
    // The issues insert fails inside the transaction: the batch's rows go with it.
    rig->device.db->execute(QStringLiteral("CREATE TEMP TRIGGER refuse_issue BEFORE INSERT ON csv_import_issues "
                                           "WHEN NEW.code = 'c300' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    EXPECT_ANY_THROW(repo().stageBatch(rows, issues, id));
    EXPECT_EQ(rig->count(QStringLiteral("SELECT COUNT(*) FROM csv_import_rows")), 0);
    EXPECT_EQ(rig->count(QStringLiteral("SELECT COUNT(*) FROM csv_import_issues")), 0);
    // The trigger would refuse c300 again, so it has to go before the same batch can succeed.
    rig->device.db->execute(QStringLiteral("DROP TRIGGER refuse_issue"));

    repo().stageBatch(rows, issues, id);
    const auto staged = repo().loadRows(id, 1000);
    ASSERT_EQ(staged.size(), 250);
    for (int i = 0; i < 250; ++i)
        ASSERT_EQ(staged[i].sourceHash, QStringLiteral("h%1").arg(i + 1));
    // Sorting by id gives the order of insertion, which must be the order of the list that was
    // passed in.
    const auto stored = rig->device.db->query(
        QStringLiteral("SELECT code, source_record FROM csv_import_issues WHERE session_id = ? ORDER BY id"), {id});
    ASSERT_EQ(stored.size(), 300);
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(stored[i].at(0).toText(), QStringLiteral("c%1").arg(i + 1));
        ASSERT_EQ(stored[i].at(1).isNull(), (i + 1) % 7 == 0);
    }
    EXPECT_NE(updatedAt(id), before);
}

// Decisions reach exactly their own records, across a page; the last decision for a record
// stays, and one for a record that was never staged changes nothing.
TEST_F(CsvImportRepositoryTest, DecisionsLandOnTheirOwnRecords)
{
    const QString id = create();
    QList<CsvStagedRowDraft> rows;
    for (int i = 1; i <= 260; ++i)
        rows.append(row(i));
    repo().stageRows(rows, id);
    QList<CsvStagedDecisionDraft> decisions;
    // Odd records get a padded "insert" with a blank reason, even ones an "update" with a patient
    // id. Record 7 should end as insert with no id and no reason, record 8 as update with 1008 and
    // patientNumber.
    for (int i = 1; i <= 260; ++i)
        decisions.append({i, i % 2 ? QStringLiteral(" insert ") : QStringLiteral("update"),
                          QStringLiteral("{\"n\":%1}").arg(i), i % 2 ? std::nullopt : std::optional<std::int64_t>(1000 + i),
                          i % 2 ? std::optional<QString>(QStringLiteral("  ")) : std::optional<QString>(QStringLiteral("patientNumber"))});
    // Record 5 already has a decision earlier in this list, and this later one must win. Record
    // 999 was never staged and must not create a row, so the size stays 260.
    decisions.append({5, QStringLiteral("merged_duplicate"), QStringLiteral("{}"), std::nullopt, QStringLiteral("within_file_duplicate")});
    decisions.append({999, QStringLiteral("insert"), QStringLiteral("{}"), std::nullopt, std::nullopt});
    // The method writes through the transaction it is handed, so the decisions commit or roll back
    // with whatever else the caller does in it.
    rig->device.db->transaction([&](Database& tx) { repo().updateStagedDecisions(decisions, tx, id); });
    const auto staged = repo().loadRows(id, 1000);
    ASSERT_EQ(staged.size(), 260);
    for (const auto& r : staged) {
        const std::int64_t n = r.sourceRecord;
        // Record 5 carries the later decision and would fail the pattern checked below, so it is
        // compared separately.
        if (n == 5) {
            EXPECT_EQ(r.disposition, QStringLiteral("merged_duplicate"));
            EXPECT_EQ(r.matchReason, QStringLiteral("within_file_duplicate"));
            continue;
        }
        ASSERT_EQ(r.canonicalJson, QStringLiteral("{\"n\":%1}").arg(n)) << n;
        ASSERT_EQ(r.disposition, n % 2 ? QStringLiteral("insert") : QStringLiteral("update")) << n;
        ASSERT_EQ(r.matchedPatientId, n % 2 ? std::nullopt : std::optional<std::int64_t>(1000 + n)) << n;
        ASSERT_EQ(r.matchReason, n % 2 ? std::nullopt : std::optional<QString>(QStringLiteral("patientNumber"))) << n;
    }
}

TEST_F(CsvImportRepositoryTest, StaleSessionsGoUnlessActiveOrRecent)
{
    const QString old = create();
    repo().stageRows({row(1)}, old);
    // The path is set by SQL so that the removal has something to hand back to its caller.
    rig->device.db->execute(QStringLiteral("UPDATE csv_import_sessions SET owned_temp_path = 'import-cache/a.csv' WHERE id = ?"), {old});
    clock->set(clock->now().plusSeconds(2));
    const QString active = create();
    clock->set(clock->now().plusSeconds(2));
    const QString recent = create();
    // base must equal the time at which the fixture's clock starts, because the ages below are
    // counted from it.
    const Instant base = Instant::fromMillis(1'717'000'000'123);
    // old and active were updated at base (+0, +2 s), recent at +4 s; now is recent + 86,399 s.
    const Instant now = base.plusSeconds(4 + 86'399);
    // At this moment old is 86,403 s of age, active 86,401 s and recent 86,399 s. The limit lies
    // at one day, 86,400 s, so active would go too if it were not listed as active.
    const QStringList paths = repo().removeStaleSessions({active}, now);
    EXPECT_EQ(paths, QStringList{QStringLiteral("import-cache/a.csv")});
    EXPECT_FALSE(repo().loadSession(old));
    EXPECT_TRUE(repo().loadSession(active));
    EXPECT_TRUE(repo().loadSession(recent));
    EXPECT_EQ(rig->count(QStringLiteral("SELECT COUNT(*) FROM csv_import_rows")), 0);
    // Two seconds later recent is 86,401 s old, past the limit, and it goes as well.
    repo().removeStaleSessions({active}, base.plusSeconds(4 + 86'401));
    EXPECT_FALSE(repo().loadSession(recent));
}

TEST_F(CsvImportRepositoryTest, AStoredStateThatIsNoPhaseFailsTheRead)
{
    const QString id = create();
    // The state is written by SQL because updateSessionState takes a phase and cannot store such a
    // word. The read must throw and not fall back to some phase.
    rig->device.db->execute(QStringLiteral("UPDATE csv_import_sessions SET state = 'halfway' WHERE id = ?"), {id});
    EXPECT_ANY_THROW(repo().loadSession(id));
}

TEST(CsvImportActiveSessionRegistryTest, SnapshotsAreCopies)
{
    // The registry is static and outlives the test, so s1 is taken out again below. An empty id is
    // not recorded, and removing an id that was never added does no harm.
    CsvImportActiveSessionRegistry::markActive(QString());
    CsvImportActiveSessionRegistry::markActive(QStringLiteral("s1"));
    const auto snap = CsvImportActiveSessionRegistry::snapshot();
    CsvImportActiveSessionRegistry::markInactive(QStringLiteral("s1"));
    CsvImportActiveSessionRegistry::markInactive(QStringLiteral("never"));
    // The snapshot was taken while s1 was active and keeps it after the removal, so a caller can
    // work through it while sessions come and go.
    EXPECT_TRUE(snap.contains(QStringLiteral("s1")));
    EXPECT_FALSE(snap.contains(QString()));
    EXPECT_FALSE(CsvImportActiveSessionRegistry::snapshot().contains(QStringLiteral("s1")));
}

}  // namespace
