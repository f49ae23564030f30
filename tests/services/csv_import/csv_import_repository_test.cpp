#include "csv_import_store_fixture.h"
#include "services/csv_import/csv_import_active_session_registry.h"
#include "runtime/halvyra_error.h"
#include "support/thrown_message.h"

using namespace csvstore;

namespace {

class CsvImportRepositoryTest : public CsvStoreTest {
protected:
    CsvImportRepository& repo() { return *rig->repository; }
    QString create() { return repo().createSession(QStringLiteral("{}"), QStringLiteral(" list.csv "), 10, QStringLiteral("{}")); }
    QString updatedAt(const QString& id)
    {
        return rig->device.db->queryValue(QStringLiteral("SELECT updated_at FROM csv_import_sessions WHERE id = ?"), {id}).toText();
    }
    static CsvStagedRowDraft row(std::int64_t n, QString hash = QStringLiteral("abc"))
    {
        return CsvStagedRowDraft{n, QStringLiteral("accepted"), QStringLiteral("{\"patient_name\":\"A\"}"), hash, std::nullopt, std::nullopt};
    }
    static CsvImportIssueDraft issue(std::optional<std::int64_t> record, QString code = QStringLiteral("x"))
    {
        return CsvImportIssueDraft{code, QStringLiteral("warning"), QStringLiteral("Something."), record, std::nullopt};
    }
};

TEST_F(CsvImportRepositoryTest, CreateChecksItsArgumentsInOrderAndWritesNothingOnRefusal)
{
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { repo().createSession(QStringLiteral("{}"), QStringLiteral("  "), -1, QStringLiteral("x")); }),
              QStringLiteral("Must not be blank"));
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
    clock->set(clock->now().plusSeconds(5));
    repo().stageRows({}, id);
    EXPECT_EQ(updatedAt(id), before);  // an empty list touches nothing

    QList<CsvStagedRowDraft> drafts;
    for (int i = 1; i <= 250; ++i)
        drafts.append(row(i, i == 200 ? QStringLiteral("  ") : QStringLiteral("h")));
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { repo().stageRows(drafts, id); }), QStringLiteral("Must not be blank"));
    EXPECT_EQ(rig->count(QStringLiteral("SELECT COUNT(*) FROM csv_import_rows")), 0);

    repo().stageRows({row(3, QStringLiteral("first"))}, id);
    repo().stageRows({row(3, QStringLiteral("second"))}, id);
    const auto rows = repo().loadRows(id, 10);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().sourceHash, QStringLiteral("second"));
    EXPECT_NE(updatedAt(id), before);

    // A session deleted meanwhile: the touch fails and the rows of that call are not kept.
    repo().discardSession(id);
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { repo().stageRows({row(4)}, id); }), QStringLiteral("CSV import session is unavailable"));
    EXPECT_EQ(rig->count(QStringLiteral("SELECT COUNT(*) FROM csv_import_rows")), 0);
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { repo().updateSessionState(id, CsvImportPhase::failed); }),
              QStringLiteral("CSV import session is unavailable"));
}

TEST_F(CsvImportRepositoryTest, IssuesForRecordsComeFileLevelFirstWithinTheClampedLimit)
{
    const QString id = create();
    repo().addIssues({issue(7, QStringLiteral("seven")), issue(std::nullopt, QStringLiteral("file")),
                      issue(3, QStringLiteral("three")), issue(9, QStringLiteral("nine"))},
                     id);
    // Another session's issues, file-level ones included, never mix in.
    repo().addIssues({issue(3, QStringLiteral("other three")), issue(std::nullopt, QStringLiteral("other file"))}, create());
    EXPECT_TRUE(repo().loadIssuesForSourceRecords(id, {}).isEmpty());
    EXPECT_TRUE(repo().loadIssuesForSourceRecords(id, {3}, 0).isEmpty());
    QStringList codes;
    for (const auto& i : repo().loadIssuesForSourceRecords(id, {7, 3, 7}))
        codes.append(i.code);
    EXPECT_EQ(codes, (QStringList{"file", "three", "seven"}));

    QList<CsvImportIssueDraft> many;
    for (int i = 0; i < 1200; ++i)
        many.append(issue(1));
    repo().addIssues(many, id);
    EXPECT_EQ(repo().loadIssuesForSourceRecords(id, {1}, 5000).size(), 1000);
}

TEST_F(CsvImportRepositoryTest, StaleSessionsGoUnlessActiveOrRecent)
{
    const QString old = create();
    repo().stageRows({row(1)}, old);
    rig->device.db->execute(QStringLiteral("UPDATE csv_import_sessions SET owned_temp_path = 'import-cache/a.csv' WHERE id = ?"), {old});
    clock->set(clock->now().plusSeconds(2));
    const QString active = create();
    clock->set(clock->now().plusSeconds(2));
    const QString recent = create();
    const Instant base = Instant::fromMillis(1'717'000'000'123);
    // old and active were updated at base (+0, +2 s), recent at +4 s; now is recent + 86,399 s.
    const Instant now = base.plusSeconds(4 + 86'399);
    const QStringList paths = repo().removeStaleSessions({active}, now);
    EXPECT_EQ(paths, QStringList{QStringLiteral("import-cache/a.csv")});
    EXPECT_FALSE(repo().loadSession(old));
    EXPECT_TRUE(repo().loadSession(active));
    EXPECT_TRUE(repo().loadSession(recent));
    EXPECT_EQ(rig->count(QStringLiteral("SELECT COUNT(*) FROM csv_import_rows")), 0);
    repo().removeStaleSessions({active}, base.plusSeconds(4 + 86'401));
    EXPECT_FALSE(repo().loadSession(recent));
}

TEST_F(CsvImportRepositoryTest, AStoredStateThatIsNoPhaseFailsTheRead)
{
    const QString id = create();
    rig->device.db->execute(QStringLiteral("UPDATE csv_import_sessions SET state = 'halfway' WHERE id = ?"), {id});
    EXPECT_ANY_THROW(repo().loadSession(id));
}

TEST(CsvImportActiveSessionRegistryTest, SnapshotsAreCopies)
{
    CsvImportActiveSessionRegistry::markActive(QString());
    CsvImportActiveSessionRegistry::markActive(QStringLiteral("s1"));
    const auto snap = CsvImportActiveSessionRegistry::snapshot();
    CsvImportActiveSessionRegistry::markInactive(QStringLiteral("s1"));
    CsvImportActiveSessionRegistry::markInactive(QStringLiteral("never"));
    EXPECT_TRUE(snap.contains(QStringLiteral("s1")));
    EXPECT_FALSE(snap.contains(QString()));
    EXPECT_FALSE(CsvImportActiveSessionRegistry::snapshot().contains(QStringLiteral("s1")));
}

}  // namespace
