// A commit killed with SIGKILL at any moment leaves the clinic as before or fully imported. The
// child process commits a planned session and stops, waiting on its standard input, right at the
// moment the parent chose (before the commit, at the n-th patient write inside the transaction,
// or after the commit); the parent kills it there and opens the database again.

#include "csv_import_store_fixture.h"
#include "runtime/durable_write_hook.h"
#include "support/test_child_process.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <atomic>
#include <csignal>
#include <cstdio>

using namespace csvstore;

namespace {

constexpr int kRows = 300;
const QString kRole = QStringLiteral("csv_commit_kill");

QString json(const JsonObject& o) { return QString::fromUtf8(JsonWriter::write(JsonValue(o))); }

void mark(const QByteArray& line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The child: commit the session found in the folder, stopping at the marker it was given.
TEST(CsvImportCommitKillTest, ChildCommits)
{
    if (TestChildProcess::role() != kRole)
        GTEST_SKIP() << "runs only as the child of KilledCommitLeavesBeforeOrAfter";
    const QString folder = qEnvironmentVariable("HALVYRA_CSV_KILL_DIR");
    const QString session = qEnvironmentVariable("HALVYRA_CSV_KILL_SESSION");
    const int stopAt = qEnvironmentVariableIntValue("HALVYRA_CSV_KILL_AT");
    DatabaseFactory factory;
    auto clock = std::make_shared<SettableClock>(Instant::fromMillis(1'717'000'000'123));
    Rig rig(factory, folder, clock);
    rig.beforeWrite = [stopAt](int n) {
        if (n == stopAt) {
            mark("stopped");
            (void)std::getchar();  // waits here, inside the transaction, for the kill
        }
    };
    if (stopAt == 0) {
        mark("stopped");
        (void)std::getchar();
    }
    rig.coordinator->commit(session, CsvImportPolicy{});
    mark("stopped");  // after the commit
    (void)std::getchar();
}

TEST(CsvImportCommitKillTest, KilledCommitLeavesBeforeOrAfter)
{
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();
    // Moments: before, at a spread of writes drawn from a fixed seed, and after the last one.
    QRandomGenerator random(20'260'515);
    QList<int> moments{0, 1, kRows, kRows + 1};
    for (int i = 0; i < 4; ++i)
        moments.append(1 + int(random.bounded(kRows)));
    for (const int moment : moments) {
        SCOPED_TRACE(moment);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        QString session;
        {
            DatabaseFactory factory;
            auto clock = std::make_shared<SettableClock>(Instant::fromMillis(1'717'000'000'123));
            Rig rig(factory, dir.path(), clock);
            QList<std::pair<QString, QString>> rows;
            for (int i = 0; i < kRows; ++i) {
                JsonObject o{{QStringLiteral("patient_name"), QStringLiteral("Patient %1").arg(i)}};
                if (i % 2)
                    o.insert(QStringLiteral("patient_number"), QStringLiteral("P%1").arg(1000 + i));
                rows.append({QStringLiteral("accepted"), json(o)});
            }
            session = rig.stagedSession(rows);
            rig.planner->buildPlan(session);
        }
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVYRA_TEST_CHILD"), kRole);
        env.insert(QStringLiteral("HALVYRA_CSV_KILL_DIR"), dir.path());
        env.insert(QStringLiteral("HALVYRA_CSV_KILL_SESSION"), session);
        env.insert(QStringLiteral("HALVYRA_CSV_KILL_AT"), QString::number(moment > kRows ? -1 : moment));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=CsvImportCommitKillTest.ChildCommits")});
        ASSERT_TRUE(child.waitForStarted(-1));
        QByteArray out;
        while (!out.contains("stopped\n")) {
            ASSERT_TRUE(child.waitForReadyRead(-1)) << child.readAllStandardError().constData();
            out += child.readAllStandardOutput();
        }
        ::kill(pid_t(child.processId()), SIGKILL);
        ASSERT_TRUE(child.waitForFinished(-1));

        DatabaseFactory factory;
        auto clock = std::make_shared<SettableClock>(Instant::fromMillis(1'717'000'100'000));
        Rig rig(factory, dir.path(), clock);
        const qint64 patients = rig.patients();
        EXPECT_EQ(rig.patientEvents(), patients);
        if (moment > kRows) {
            EXPECT_EQ(patients, kRows);
            EXPECT_EQ(rig.state(session), QStringLiteral("complete"));
            continue;
        }
        EXPECT_EQ(patients, 0);
        EXPECT_NE(rig.state(session), QStringLiteral("complete"));
        // The same session commits in full afterwards.
        const auto result = rig.coordinator->commit(session, CsvImportPolicy{});
        EXPECT_EQ(result.inserted, kRows);
        EXPECT_EQ(rig.patientEvents(), kRows);
    }
}


// The same commit killed at its N-th durable write (a page, a journal write, a sync: inside the
// COMMIT too), N drawn from a seeded generator over the writes a complete commit makes.
const QString kWriteRole = QStringLiteral("csv_commit_write_kill");
std::atomic<qint64> gWrites{0};
std::atomic<qint64> gKillAt{-1};

void countWrite()
{
    if (gWrites.fetch_add(1) + 1 == gKillAt.load())
        TestChildProcess::killSelf();
}

TEST(CsvImportCommitKillTest, ChildCommitsUntilItsWrite)
{
    if (TestChildProcess::role() != kWriteRole)
        GTEST_SKIP() << "runs only as the child of KilledAtAnyWriteLeavesBeforeOrAfter";
    const QString folder = qEnvironmentVariable("HALVYRA_CSV_KILL_DIR");
    DatabaseFactory factory;
    auto clock = std::make_shared<SettableClock>(Instant::fromMillis(1'717'000'000'123));
    Rig rig(factory, folder, clock);
    gKillAt.store(qEnvironmentVariable("HALVYRA_CSV_KILL_AT").toLongLong());
    DurableWriteHook::set(&countWrite);
    rig.coordinator->commit(qEnvironmentVariable("HALVYRA_CSV_KILL_SESSION"), CsvImportPolicy{});
    DurableWriteHook::set(nullptr);
    mark("writes " + QByteArray::number(gWrites.load()));
}

TEST(CsvImportCommitKillTest, KilledAtAnyWriteLeavesBeforeOrAfter)
{
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();
    QTemporaryDir dir;
    const QString tmpl = dir.path() + QStringLiteral("/template");
    QDir().mkpath(tmpl);
    QString session;
    {
        DatabaseFactory factory;
        auto clock = std::make_shared<SettableClock>(Instant::fromMillis(1'717'000'000'123));
        Rig rig(factory, tmpl, clock);
        QList<std::pair<QString, QString>> rows;
        for (int i = 0; i < kRows; ++i)
            rows.append({QStringLiteral("accepted"), json(JsonObject{{QStringLiteral("patient_name"), QStringLiteral("Patient %1").arg(i)}})});
        session = rig.stagedSession(rows);
        rig.planner->buildPlan(session);
    }
    const auto run = [&](const QString& folder, qint64 killAt) {
        return TestChildProcess::run(QStringLiteral("CsvImportCommitKillTest.ChildCommitsUntilItsWrite"), kWriteRole,
                                     {{QStringLiteral("HALVYRA_CSV_KILL_DIR"), folder},
                                      {QStringLiteral("HALVYRA_CSV_KILL_SESSION"), session},
                                      {QStringLiteral("HALVYRA_CSV_KILL_AT"), QString::number(killAt)}});
    };
    const QString complete = dir.path() + QStringLiteral("/complete");
    TestChildProcess::copyFolder(tmpl, complete);
    const auto counted = run(complete, -1);
    ASSERT_TRUE(counted.passed()) << counted.output.toStdString();
    const qsizetype at = counted.output.indexOf(QStringLiteral("writes "));
    ASSERT_GE(at, 0);
    const qint64 writes = counted.output.mid(at + 7).section(u'\n', 0, 0).trimmed().toLongLong();
    ASSERT_GT(writes, 2);

    bool ok = false;
    int kills = qEnvironmentVariable("HALVYRA_WRITE_KILLS").toInt(&ok);
    kills = ok && kills > 0 ? kills : 8;
    const uint seed = qEnvironmentVariable("HALVYRA_WRITE_KILL_SEED").toUInt(&ok);
    QRandomGenerator random(ok ? seed : 20'261'231u);
    for (int k = 0; k < kills; ++k) {
        const qint64 n = 1 + qint64(random.bounded(quint64(writes)));
        SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes));
        const QString folder = dir.path() + QStringLiteral("/kill%1").arg(k);
        TestChildProcess::copyFolder(tmpl, folder);
        // A run that makes fewer writes than the count run (the last few syncs vary with what
        // is already on the disk) ends before N: then it must have said so.
        const auto killed = run(folder, n);
        if (killed.finished) {
            const qsizetype own = killed.output.indexOf(QStringLiteral("writes "));
            EXPECT_TRUE(killed.passed() && own >= 0
                        && killed.output.mid(own + 7).section(u'\n', 0, 0).trimmed().toLongLong() < n)
                << killed.output.toStdString();
        }
        DatabaseFactory factory;
        auto clock = std::make_shared<SettableClock>(Instant::fromMillis(1'717'000'100'000));
        Rig rig(factory, folder, clock);
        const qint64 patients = rig.patients();
        EXPECT_TRUE(patients == 0 || patients == kRows) << patients;
        EXPECT_EQ(rig.patientEvents(), patients);
        if (patients == 0) {
            EXPECT_NE(rig.state(session), QStringLiteral("complete"));
            EXPECT_EQ(rig.coordinator->commit(session, CsvImportPolicy{}).inserted, kRows);
        }
        EXPECT_EQ(rig.patients(), kRows);
    }
}

}  // namespace
