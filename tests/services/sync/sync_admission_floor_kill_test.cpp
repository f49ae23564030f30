// A floor write killed with SIGKILL inside its transaction leaves the floor as it was or as it
// was to become, never lower: the child raises the floor, then stops inside the next write (a
// raise, or the terminal floor of a restore's drain) and waits there for the kill.

#include "services/local_db/local_db_test_support.h"
#include "services/sync/sqlite_sync_admission_authority_floor_store.h"
#include "services/sync/sync_admission_authority_floor_schema.h"
#include "services/sync/sync_admission_authority_roster.h"
#include "services/sync/sync_admission_roster.h"
#include "services/sync/sync_admission_roster_peers.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/settable_clock.h"
#include "support/test_child_process.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>
#include <random>
#include <gtest/gtest.h>

namespace {

const QString kRole = QStringLiteral("floor_write_kill");
constexpr std::int64_t kT0 = 1'800'000'000'000;

// Times, epoch and authorization revision are derived from the revision, so a higher revision is
// never behind in another field. Revision 5 gives the times kT0+5, kT0+6 and kT0+60005, epoch
// 1+5/2=3 and authorization revision 5. Only the digest can be varied by itself, which makes two
// different rosters under one revision.
SyncAdmissionAuthorityFloor floorAt(std::int64_t revision, QChar digest = u'a')
{
    return SyncAdmissionAuthorityFloor{QStringLiteral("tenant-1"), QStringLiteral("lic-1"), QStringLiteral("registry.lic-1"),
                                       revision, kT0 + revision, kT0 + revision + 1, kT0 + revision + 60'000, 1 + revision / 2,
                                       revision, QString(64, digest)};
}

// Used for a new file and for one that outlived a kill, so the install has to leave existing rows
// alone. Opening after a kill is also where SQLite discards the unfinished transaction.
std::shared_ptr<Database> openFloor(DatabaseFactory& factory, const QString& path)
{
    auto db = factory.open(path, local_db_test::plainOptions());
    db->transaction([](Database& tx) { SyncAdmissionAuthorityFloorSchema::install(tx); });
    return db;
}

// The flush is essential: stdout is a pipe here and so is buffered, and a line left in the buffer
// would keep the parent waiting and be lost with the kill.
void mark(const char* line)
{
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

TEST(SyncAdmissionFloorKillTest, ChildWritesAndStopsInsideTheNext)
{
    if (TestChildProcess::role() != kRole)
        GTEST_SKIP() << "runs only as the child of AKilledWriteNeverLowersTheFloor";
    DatabaseFactory factory;
    auto db = openFloor(factory, qEnvironmentVariable("HALVYRA_FLOOR_KILL_DB"));
    SqliteSyncAdmissionAuthorityFloorStore store(db);
    // These five raises are given no outer transaction and are done before the next one opens, so
    // revision 5 is the floor the parent must find.
    for (std::int64_t r = 1; r <= 5; ++r)
        ASSERT_TRUE(store.accept(floorAt(r), kT0));
    const bool drain = qEnvironmentVariable("HALVYRA_FLOOR_KILL_STEP") == QLatin1String("drain");
    // The write joins this transaction through tx, and the mark comes after the write but before
    // the commit, so the kill finds a change that is made but not committed. A failed ASSERT
    // leaves only the lambda, without the mark, and the parent then fails on its read.
    db->transaction([&](Database& tx) {
        if (drain)
            store.persistTerminal(floorAt(5), kT0, &tx);
        else
            ASSERT_TRUE(store.accept(floorAt(6), kT0, &tx));
        mark("stopped");
        (void)std::getchar();  // waits here, inside the transaction, for the kill
    });
}

TEST(SyncAdmissionFloorKillTest, AKilledWriteNeverLowersTheFloor)
{
    // A process that already has a role must not start children of its own.
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();
    for (const QString step : {QStringLiteral("raise"), QStringLiteral("drain")}) {
        SCOPED_TRACE(step.toStdString());
        // Each step gets its own directory, since the child begins at revision 1 and a floor left
        // by the other step would refuse it.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("floor.db"));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVYRA_TEST_CHILD"), kRole);
        env.insert(QStringLiteral("HALVYRA_FLOOR_KILL_DB"), path);
        env.insert(QStringLiteral("HALVYRA_FLOOR_KILL_STEP"), step);
        child.setProcessEnvironment(env);
        // The child is this same test binary, limited to one test by name. If that test is renamed
        // and the filter is not, nothing runs and the mark never comes.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=SyncAdmissionFloorKillTest.ChildWritesAndStopsInsideTheNext")});
        ASSERT_TRUE(child.waitForStarted(-1));
        QByteArray out;
        // Output arrives in pieces mixed with the test framework's own lines, so it is collected
        // until the whole mark is there. If the child ends early, the wait returns false and the
        // test fails with the child's stderr.
        while (!out.contains("stopped\n")) {
            ASSERT_TRUE(child.waitForReadyRead(-1)) << child.readAllStandardError().constData();
            out += child.readAllStandardOutput();
        }
        ::kill(pid_t(child.processId()), SIGKILL);
        // The child must be gone before the file is opened here, or it could still hold its locks
        // on the database.
        ASSERT_TRUE(child.waitForFinished(-1));

        DatabaseFactory factory;
        auto db = openFloor(factory, path);
        SqliteSyncAdmissionAuthorityFloorStore store(db);
        // Only the tenant, licence and certificate ids of the argument pick the row; its revision
        // 0 plays no part in the lookup.
        const auto stored = store.load(floorAt(0));
        ASSERT_TRUE(stored.has_value());
        // The write in flight was lost whole: the floor is the last committed one.
        EXPECT_EQ(stored->serverRevision, 5);
        // For the drain step this is the telling check: its write keeps revision 5 and changes the
        // terminal mark, so the revision alone would not show whether it was lost.
        EXPECT_FALSE(stored->terminalStale);
        EXPECT_EQ(stored->rosterDigest, QString(64, u'a'));
        // Still never lower, and never another roster under the same revision.
        EXPECT_FALSE(store.accept(floorAt(4), kT0));
        EXPECT_FALSE(store.accept(floorAt(5, u'b'), kT0));
        // The killed write must not block the floor either: revision 6, which the raise step lost,
        // can still be stored.
        EXPECT_TRUE(store.accept(floorAt(6), kT0));
        EXPECT_EQ(store.load(floorAt(0))->serverRevision, 6);
    }
}

const QString kRosterRole = QStringLiteral("roster_drain_kill");

// The roster's own path: adopt a higher roster again and again, and every fourth one drain it
// (the restore's step) and take the store back, reporting each step once it returned.
TEST(SyncAdmissionFloorKillTest, RosterChildAdoptsAndDrainsUntilKilled)
{
    if (TestChildProcess::role() != kRosterRole)
        GTEST_SKIP() << "runs only as the child of AKillDuringAdoptOrDrainNeverLowersTheFloor";
    DatabaseFactory factory;
    auto db = openFloor(factory, qEnvironmentVariable("HALVYRA_FLOOR_KILL_DB"));
    auto store = std::make_shared<SqliteSyncAdmissionAuthorityFloorStore>(db);
    SettableClock clock;
    SyncAdmissionRoster roster(clock);
    ASSERT_TRUE(roster.configureAuthorityFloorStore(store));
    // Later rounds reuse the file, so the child goes on one above the stored floor. That also
    // steps past a floor left terminal by a kill after a drain, which could not be adopted again.
    const auto stored = store->load(floorAt(0));
    SyncAdmissionPeer peer;
    peer.deviceId = QStringLiteral("1a000000-0000-4000-8000-00000000000a");
    peer.localDeviceId = QStringLiteral("DEVA1234");
    for (std::int64_t r = stored ? stored->serverRevision + 1 : 1;; ++r) {
        // The clock follows the floor's own times: for revision 4 it stands at kT0+5, between
        // kT0+4 and kT0+60004.
        clock.set(Instant::fromMillis(kT0 + r + 1));
        SyncAdmissionAuthorityRoster authority;
        authority.peers = std::make_shared<SyncAdmissionRosterPeers>(QList<SyncAdmissionPeer>{peer}, 1, r);
        authority.floor = floorAt(r);
        if (!roster.adoptVerifiedAuthority(authority)) {
            mark("refused");
            return;
        }
        mark(QByteArray("adopted " + QByteArray::number(r)).constData());
        // The reported steps run adopted 1, 2, 3, 4, drained 4, adopted 5 and so on. Without the
        // cancel after a drain the rebind would stay pending and the next adoption would be
        // refused.
        if (r % 4 == 0) {
            ASSERT_TRUE(roster.forgetAndDrainAuthority());
            mark(QByteArray("drained " + QByteArray::number(r)).constData());
            ASSERT_TRUE(roster.cancelAuthorityFloorStoreRebind(store));
        }
    }
}

// The child above is killed at a random step, again and again over one floor file: each time
// the floor reopens at the last step it reported or one past it, never lower, and a lower
// revision, or the same revision with another digest, is refused.
TEST(SyncAdmissionFloorKillTest, AKillDuringAdoptOrDrainNeverLowersTheFloor)
{
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();
    // The directory lies outside the loop, so all rounds share one file and the floor has to
    // survive one kill after another.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("floor.db"));
    // An unset, non-numeric or non-positive value falls back to 8 rounds.
    const int rounds = qEnvironmentVariableIntValue("HALVYRA_FLOOR_KILL_ROUNDS") > 0
                           ? qEnvironmentVariableIntValue("HALVYRA_FLOOR_KILL_ROUNDS") : 8;
    std::mt19937 random(std::random_device{}());
    std::int64_t lastSeen = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVYRA_TEST_CHILD"), kRosterRole);
        env.insert(QStringLiteral("HALVYRA_FLOOR_KILL_DB"), path);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=SyncAdmissionFloorKillTest.RosterChildAdoptsAndDrainsUntilKilled")});
        ASSERT_TRUE(child.waitForStarted(-1));
        const int steps = std::uniform_int_distribution<int>(1, 12)(random);
        QByteArray out;
        // The child does not pause at this count. It keeps writing until the signal lands, so the
        // kill can hit any point of a later step.
        while (out.count("adopted ") + out.count("drained ") < steps) {
            ASSERT_TRUE(child.waitForReadyRead(-1)) << child.readAllStandardError().constData();
            out += child.readAllStandardOutput();
        }
        ::kill(pid_t(child.processId()), SIGKILL);
        ASSERT_TRUE(child.waitForFinished(-1));
        // The pipe may still hold lines written just before the death. Without them the last
        // reported revision would be too low and the upper bound below could fail.
        out += child.readAllStandardOutput();
        ASSERT_FALSE(out.contains("refused"));

        // The last step the child reported before it died.
        std::int64_t reported = 0;
        // An adoption clears the flag and a drain sets it: "adopted 8", "drained 8", "adopted 9"
        // ends as revision 9, not drained.
        bool drained = false;
        for (const QByteArray& line : out.split('\n')) {
            if (line.startsWith("adopted ")) {
                reported = line.mid(8).toLongLong();
                drained = false;
            } else if (line.startsWith("drained ")) {
                drained = true;
            }
        }
        // The first step of a child is an adoption one above the stored floor, so even a single
        // reported step must exceed lastSeen.
        ASSERT_GT(reported, lastSeen);

        DatabaseFactory factory;
        auto db = openFloor(factory, path);
        SqliteSyncAdmissionAuthorityFloorStore store(db);
        const auto stored = store.load(floorAt(0));
        ASSERT_TRUE(stored.has_value());
        EXPECT_GE(stored->serverRevision, reported);
        // The kill can fall after a commit and before its mark, so one unreported revision is
        // allowed, but no more.
        EXPECT_LE(stored->serverRevision, reported + 1);
        // If the floor is already one past the drained revision, the newer adoption has replaced
        // the terminal one. With no drain reported the mark is left unchecked, as a drain may have
        // been committed without its report.
        if (drained && stored->serverRevision == reported) {
            EXPECT_TRUE(stored->terminalStale);
        }
        EXPECT_EQ(stored->rosterDigest, QString(64, u'a'));
        EXPECT_FALSE(store.accept(floorAt(stored->serverRevision - 1), kT0 + stored->serverRevision + 1));
        EXPECT_FALSE(store.accept(floorAt(stored->serverRevision, u'b'), kT0 + stored->serverRevision + 1));
        EXPECT_EQ(store.load(floorAt(0))->serverRevision, stored->serverRevision);
        // The stored revision is kept, not the reported one, because the next child starts from
        // what the file holds.
        lastSeen = stored->serverRevision;
    }
}

}  // namespace
