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

struct Child {
    QByteArray out;
    bool finished = false;
};

// Runs the shell on the script and kills it after delayMs (unless it finished first).
Child runAndKill(const QString& path, const QByteArray& script, int delayMs)
{
    QProcess p;
    p.start(shellPath(), {path});
    Child c;
    if (!p.waitForStarted(10000))
        return c;
    p.write(script);
    p.waitForBytesWritten(10000);
    p.closeWriteChannel();
    c.finished = p.waitForFinished(delayMs);
    if (!c.finished) {
        p.kill();  // SIGKILL
        p.waitForFinished(10000);
    }
    c.out = p.readAllStandardOutput();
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

void crashRounds(const char* journalMode, int rounds, int* killedDuringWork, int* reportedCommits)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QString path = dir.filePath("crash.db");
    std::mt19937 random(20261215u + journalMode[0]);
    QList<qint64> everCommitted;
    for (int round = 1; round <= rounds; ++round) {
        const int delay = 20 + int(random() % 280);  // from start-up through many commits and checkpoints
        const Child child = runAndKill(path, writerScript(journalMode, round), delay);
        const QList<qint64> seqs = committed(child.out);
        everCommitted += seqs;
        *reportedCommits += int(seqs.size());
        if (!child.finished)
            ++*killedDuringWork;

        auto db = factory.open(path, keyed(rawKeyPragma()));
        ASSERT_EQ(db->queryValue("PRAGMA integrity_check").toText(), "ok") << journalMode << " round " << round;
        // On a busy machine the first kill can come before the table was made.
        if (!db->tableExists(QStringLiteral("log"))) {
            EXPECT_TRUE(everCommitted.isEmpty()) << journalMode << " round " << round;
            db->close();
            continue;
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
        EXPECT_EQ(db->queryValue("SELECT count(DISTINCT seq) FROM log").integer() >= everCommitted.size(), true);
        db->close();
    }
}

}  // namespace

TEST(CrashSafety, KilledWriterInWalMode)
{
    int killed = 0, commits = 0;
    crashRounds("WAL", 50, &killed, &commits);
    std::cout << "[crash] WAL: 50 rounds, " << killed << " killed while writing, " << commits
              << " commits reported and found\n";
    EXPECT_GT(commits, 100);
    EXPECT_GT(killed, 35);
}

TEST(CrashSafety, KilledWriterInRollbackMode)
{
    int killed = 0, commits = 0;
    crashRounds("DELETE", 50, &killed, &commits);
    std::cout << "[crash] rollback journal: 50 rounds, " << killed << " killed while writing, " << commits
              << " commits reported and found\n";
    EXPECT_GT(commits, 100);
    EXPECT_GT(killed, 35);
}

// The journal's commit point differs by mode (deleted, cut to nothing, header zeroed); staged
// pages must be on disk before each.
TEST(CrashSafety, KilledWriterInTruncateAndPersistModes)
{
    for (const char* mode : {"TRUNCATE", "PERSIST"}) {
        int killed = 0, commits = 0;
        crashRounds(mode, 20, &killed, &commits);
        std::cout << "[crash] " << mode << ": 20 rounds, " << killed << " killed while writing, " << commits
                  << " commits reported and found\n";
        EXPECT_GT(commits, 40) << mode;
        EXPECT_GT(killed, 12) << mode;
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
    ASSERT_TRUE(runAndKill(timed, script, 30000).finished);
    const int span = std::max(20, int(timer.elapsed() * 1.3));

    std::mt19937 random(99u);
    int stayedPlain = 0, becameEncrypted = 0;
    const int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        const QString path = dir.filePath(QStringLiteral("rekey-%1.db").arg(round));
        writeFile(path, seed);
        const Child child = runAndKill(path, script, int(random() % unsigned(span)));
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
    }
    std::cout << "[crash] rekey from plaintext: " << rounds << " kills, " << stayedPlain << " left plaintext, "
              << becameEncrypted << " encrypted\n";
    EXPECT_GT(stayedPlain, 0);
    EXPECT_GT(becameEncrypted, 0);
}
