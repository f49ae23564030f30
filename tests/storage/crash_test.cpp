#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <iostream>
#include <random>

using namespace storage_test;

// A child process (the halvyra-sql shell) writes through the layer and is killed with SIGKILL
// at random moments, many times. After every kill the file must open, pass integrity_check and
// hold every transaction the child reported committed, and no part of any other.
namespace {

constexpr int kRowsPerTransaction = 4;
constexpr int kTransactions = 400;

QByteArray keyPragma() { return "PRAGMA key = \"" + rawKeyPragma() + "\";\n"; }

QByteArray writerScript(const char* journalMode, int round)
{
    QByteArray s = keyPragma();
    s += "PRAGMA journal_mode = " + QByteArray(journalMode) + ";\n";
    s += "PRAGMA cache_size = 8;\nPRAGMA wal_autocheckpoint = 40;\n";
    // Every other rollback round runs without syncs: SQLite then plays a hot journal back to
    // its end (there is no synced record count). A kill, unlike a power cut, keeps the order of
    // writes, so the database must stay sound either way.
    if (QByteArray(journalMode) != "WAL" && round % 2 == 0)
        s += "PRAGMA synchronous = OFF;\n";
    s += "CREATE TABLE IF NOT EXISTS log(id INTEGER PRIMARY KEY, seq INTEGER NOT NULL, payload BLOB);\n"
         "CREATE INDEX IF NOT EXISTS log_seq ON log(seq);\n";
    for (int k = 1; k <= kTransactions; ++k) {
        const QByteArray seq = QByteArray::number(round * 100000 + k);
        s += "BEGIN;\n";
        for (int r = 0; r < kRowsPerTransaction; ++r)
            s += "INSERT INTO log(seq, payload) VALUES (" + seq + ", randomblob(" + QByteArray::number(200 + (k * 37 + r * 911) % 3000) + "));\n";
        // Rewrites old pages too, so that rollback has something to restore.
        s += "UPDATE log SET payload = randomblob(100) WHERE id % 97 = " + QByteArray::number(k % 97) + ";\n";
        s += "COMMIT;\nSELECT 'committed', " + seq + ";\n";
    }
    return s;
}

// Follows every script: a mark, then a statement that never ends, so that a child is always
// killed at work, never found finished, however long the machine takes to get it there.
constexpr const char* kEndlessTail = "SELECT 'script done';\n"
                                     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c;\n";

struct Child {
    QByteArray out;
    QByteArray err;
    bool endedByItself = false;  // the shell stopped before it was killed (it failed)
    bool ranOut = false;         // the script ended before the commits waited for
};

// Where a child is killed: once its output holds `marks` lines starting with `mark` (none: as
// soon as it has its script, which may be before its first statement), after a further pause.
// With openInput the child is killed before its input ends (the shell reads the whole script
// before it runs any of it, so it has done nothing).
struct KillPoint {
    QByteArray mark;
    int marks = 0;
    int pauseMicros = 0;
    bool openInput = false;
};

// Runs the shell on the script and kills it with SIGKILL at the point. Kills are placed by the
// child's own progress, not by the clock: a loaded machine moves where in the following work a
// kill lands, never whether a round has the commits the test reckons with.
Child runAndKill(const QString& path, const QByteArray& script, const KillPoint& at)
{
    QProcess p;
    p.start(shellPath(), {path});
    Child c;
    if (!p.waitForStarted(-1)) {
        c.endedByItself = true;
        return c;
    }
    p.write(script);
    if (!at.openInput) {
        p.write(kEndlessTail);
        p.waitForBytesWritten(-1);
        p.closeWriteChannel();
    }
    const auto marksSeen = [&] {
        int n = 0;
        for (const QByteArray& line : c.out.split('\n'))
            n += line.startsWith(at.mark) ? 1 : 0;
        return n;
    };
    while (!at.mark.isEmpty() && marksSeen() < at.marks && !c.ranOut) {
        if (!p.waitForReadyRead(-1) && p.state() == QProcess::NotRunning)
            break;
        c.out += p.readAllStandardOutput();
        c.ranOut = c.out.contains("script done\n");
    }
    if (p.state() != QProcess::NotRunning) {
        if (at.pauseMicros > 0)
            QThread::usleep(at.pauseMicros);
        p.kill();  // SIGKILL
    }
    p.waitForFinished(-1);
    c.out += p.readAllStandardOutput();
    c.err = p.readAllStandardError();
    c.endedByItself = p.exitStatus() == QProcess::NormalExit;
    return c;
}

QList<qint64> committed(const QByteArray& out)
{
    QList<qint64> seqs;
    for (const QByteArray& line : out.split('\n'))
        if (line.startsWith("committed|"))
            seqs.append(line.mid(10).toLongLong());
    return seqs;
}

// Returns the number of commits the children reported, all of them checked.
int crashRounds(const char* journalMode, int rounds)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QString path = dir.filePath("crash.db");
    std::mt19937 random(20261215u + journalMode[0]);
    QList<qint64> everCommitted;
    int reportedCommits = 0;
    for (int round = 1; round <= rounds; ++round) {
        // From start-up through many commits and checkpoints (every 40 pages of log).
        const int commitsBefore = round == 1 ? 0 : int(random() % 12);
        const int pauseMicros = int(random() % 3000);
        const Child child = runAndKill(path, writerScript(journalMode, round), {"committed|", commitsBefore, pauseMicros});
        EXPECT_FALSE(child.endedByItself) << journalMode << " round " << round << ": " << child.err.toStdString();
        EXPECT_FALSE(child.ranOut) << journalMode << " round " << round << ": fewer commits reported than waited for";
        const QList<qint64> seqs = committed(child.out);
        everCommitted += seqs;
        reportedCommits += int(seqs.size());

        auto db = factory.open(path, keyed(rawKeyPragma()));
        [&] {
            ASSERT_EQ(db->queryValue("PRAGMA integrity_check").toText(), "ok") << journalMode << " round " << round;
            // A child killed before its first statement leaves no table, and must have reported nothing.
            if (db->queryValue("SELECT count(*) FROM sqlite_master WHERE name = 'log'").integer() == 0) {
                EXPECT_TRUE(everCommitted.isEmpty()) << journalMode << " round " << round << ": reported commits are gone";
                return;
            }
            if (!everCommitted.isEmpty()) {
                for (qint64 seq : {everCommitted.first(), everCommitted.last()})
                    EXPECT_EQ(db->queryValue("SELECT count(*) FROM log WHERE seq = ?1", {seq}).integer(), kRowsPerTransaction)
                        << journalMode << " round " << round << " seq " << seq;
                EXPECT_EQ(db->queryValue("SELECT count(DISTINCT seq) FROM log WHERE seq <= ?1 AND seq > ?2",
                                         {everCommitted.last(), qint64(round) * 100000}).integer(),
                          seqs.size())
                    << journalMode << " round " << round;
            }
            // Every transaction is whole or absent.
            EXPECT_TRUE(db->query("SELECT seq FROM log GROUP BY seq HAVING count(*) <> ?1", {kRowsPerTransaction}).isEmpty())
                << journalMode << " round " << round;
            // Transactions the child reported are all there (those it did not report may be too).
            EXPECT_GE(db->queryValue("SELECT count(DISTINCT seq) FROM log").integer(), everCommitted.size())
                << journalMode << " round " << round;
        }();
        db->close();
        if (::testing::Test::HasFatalFailure())
            break;
    }
    return reportedCommits;
}

}  // namespace

TEST(CrashSafety, KilledWriterInWalMode)
{
    const int commits = crashRounds("WAL", 50);
    std::cout << "[crash] WAL: 50 rounds, each killed while writing, " << commits << " commits reported and found\n";
    EXPECT_GT(commits, 100);
}

TEST(CrashSafety, KilledWriterInRollbackMode)
{
    const int commits = crashRounds("DELETE", 50);
    std::cout << "[crash] rollback journal: 50 rounds, each killed while writing, " << commits
              << " commits reported and found\n";
    EXPECT_GT(commits, 100);
}

// The journal's commit point differs by mode (deleted, cut to nothing, header zeroed); staged
// pages must be on disk before each.
TEST(CrashSafety, KilledWriterInTruncateAndPersistModes)
{
    for (const char* mode : {"TRUNCATE", "PERSIST"}) {
        const int commits = crashRounds(mode, 20);
        std::cout << "[crash] " << mode << ": 20 rounds, each killed while writing, " << commits
                  << " commits reported and found\n";
        EXPECT_GT(commits, 40) << mode;
    }
}

// PRAGMA rekey from plaintext, killed at random moments: the file is then the old plaintext
// one or the new encrypted one, with every row, never anything in between.
TEST(CrashSafety, KilledRekeyFromPlaintext)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QString seedPath = dir.filePath("seed.db");
    {
        auto db = factory.open(seedPath, plain());
        db->execute("PRAGMA journal_mode = WAL");
        db->executeScript("CREATE TABLE visits(id INTEGER PRIMARY KEY, note TEXT, body BLOB);"
                          "CREATE INDEX visits_note ON visits(note);");
        db->transaction([](Database& tx) {
            for (int i = 0; i < 3000; ++i)
                tx.execute("INSERT INTO visits(note, body) VALUES (?1, randomblob(300))", {QStringLiteral("visit %1").arg(i)});
        });
        db->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const QByteArray seed = readFile(seedPath);
    const QByteArray script = "PRAGMA rekey = \"" + rawKeyPragma() + "\";\nSELECT 'rekeyed';\n";

    // How long an uninterrupted rekey takes here, so that kills spread over all of it.
    const QString timed = dir.filePath("timed.db");
    writeFile(timed, seed);
    QElapsedTimer timer;
    timer.start();
    ASSERT_FALSE(runAndKill(timed, script, {"rekeyed", 1}).endedByItself);
    const qint64 spanMicros = std::max<qint64>(20000, timer.nsecsElapsed() / 1000 * 13 / 10);

    // The first round is killed before the child has its whole script and the last once it has
    // reported the rekey, so both outcomes are always checked; the rounds between are killed at
    // moments spread over the rekey (where they land depends on the machine's load, and either
    // outcome must hold up).
    std::mt19937 random(99u);
    int stayedPlain = 0, becameEncrypted = 0;
    const int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        const QString path = dir.filePath(QStringLiteral("rekey-%1.db").arg(round));
        writeFile(path, seed);
        KillPoint at;
        if (round == 0)
            at.openInput = true;
        else if (round == rounds - 1)
            at = {"rekeyed", 1};
        else
            at.pauseMicros = int(random() % quint64(spanMicros));
        const Child child = runAndKill(path, script, at);
        EXPECT_FALSE(child.endedByItself) << "round " << round << ": " << child.err.toStdString();
        const bool reported = child.out.contains("rekeyed");

        // Opening through the layer first finishes a committed rekey.
        { auto probe = factory.open(path, plain()); }
        const bool encrypted = readFile(path).left(16) != QByteArray("SQLite format 3\0", 16);
        if (reported) {
            EXPECT_TRUE(encrypted) << "round " << round;
        }
        auto db = factory.open(path, encrypted ? keyed(rawKeyPragma()) : plain());
        EXPECT_EQ(db->queryValue("PRAGMA integrity_check").toText(), "ok") << "round " << round;
        EXPECT_EQ(db->queryValue("SELECT count(*) FROM visits").integer(), 3000) << "round " << round;
        EXPECT_EQ(db->queryValue("SELECT count(*) FROM visits WHERE note = 'visit 2999'").integer(), 1) << "round " << round;
        (encrypted ? becameEncrypted : stayedPlain)++;
        if (round == 0) {
            EXPECT_FALSE(encrypted) << "killed before its script ended, the child cannot have rekeyed";
        }
        if (round == rounds - 1) {
            EXPECT_TRUE(reported);
        }
    }
    std::cout << "[crash] rekey from plaintext: " << rounds << " kills, " << stayedPlain << " left plaintext, "
              << becameEncrypted << " encrypted\n";
    EXPECT_GT(stayedPlain, 0);
    EXPECT_GT(becameEncrypted, 0);
}
