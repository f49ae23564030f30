#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace storage_test;

// Pages written in rollback mode are encrypted in batches just before anything could observe
// the file. Whatever the journal mode, sync setting or locking mode, a commit is on disk for
// the next connection, a rollback leaves nothing of the transaction, and transactions larger
// than the page cache (which spill pages mid-way) and than one batch come through whole.
namespace {

struct Mode {
    const char* journal;
    const char* synchronous;
    const char* locking;
};

const Mode kModes[] = {
    {"DELETE", "FULL", "NORMAL"},   {"DELETE", "OFF", "NORMAL"},      {"TRUNCATE", "NORMAL", "NORMAL"},
    {"TRUNCATE", "OFF", "NORMAL"},  {"PERSIST", "FULL", "NORMAL"},    {"PERSIST", "OFF", "NORMAL"},
    {"MEMORY", "OFF", "NORMAL"},    {"DELETE", "FULL", "EXCLUSIVE"},  {"PERSIST", "OFF", "EXCLUSIVE"},
    {"MEMORY", "OFF", "EXCLUSIVE"}, {"TRUNCATE", "FULL", "EXCLUSIVE"},
};

std::shared_ptr<Database> openWriter(DatabaseFactory& factory, const QString& path, const Mode& m)
{
    auto db = factory.open(path, keyed(rawKeyPragma()));
    db->execute(QStringLiteral("PRAGMA locking_mode = %1").arg(m.locking));
    db->execute(QStringLiteral("PRAGMA journal_mode = %1").arg(m.journal));
    db->execute(QStringLiteral("PRAGMA synchronous = %1").arg(m.synchronous));
    db->execute("PRAGMA cache_size = 8");  // spills pages to the file in the middle of transactions
    return db;
}

struct Totals {
    qint64 rows = 0;
    qint64 bytes = 0;
    qint64 marked = 0;
};

Totals readBack(DatabaseFactory& factory, const QString& path)
{
    auto db = factory.open(path, keyed(rawKeyPragma()));
    EXPECT_EQ(db->queryValue("PRAGMA integrity_check").toText(), "ok");
    Totals t;
    t.rows = db->queryValue("SELECT count(*) FROM t").integer();
    t.bytes = db->queryValue("SELECT coalesce(sum(length(v)), 0) FROM t").integer();
    t.marked = db->queryValue("SELECT count(*) FROM t WHERE mark = 1").integer();
    db->close();
    return t;
}

}  // namespace

TEST(StagedWrites, EveryJournalModeCommitsAndRollsBackWhole)
{
    for (const Mode& m : kModes) {
        SCOPED_TRACE(std::string(m.journal) + " synchronous=" + m.synchronous + " locking=" + m.locking);
        QTemporaryDir dir;
        DatabaseFactory factory;
        const QString path = dir.filePath("staged.db");
        const bool exclusive = QByteArray(m.locking) == "EXCLUSIVE";
        auto writer = openWriter(factory, path, m);
        writer->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, v BLOB, mark INTEGER DEFAULT 0)");
        writer->execute("CREATE INDEX t_k ON t(k)");
        // About 1,700 pages: more than the page cache and more than one batch of staged pages.
        writer->execute("BEGIN");
        writer->execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 6000) "
                        "INSERT INTO t(k, v) SELECT (x * 7919) % 6007, randomblob(1000) FROM c");
        writer->execute("COMMIT");
        if (!exclusive) {
            // Another connection sees the commit while the writer stays open.
            const Totals t = readBack(factory, path);
            EXPECT_EQ(t.rows, 6000);
            EXPECT_EQ(t.bytes, 6000 * 1000);
        }
        // A large change undone: nothing of it may remain, also of pages spilled mid-way.
        writer->execute("BEGIN");
        writer->execute("UPDATE t SET mark = 1, v = randomblob(900) WHERE id % 3 = 0");
        writer->execute("DELETE FROM t WHERE id % 5 = 0");
        writer->execute("ROLLBACK");
        // A smaller commit after it.
        writer->execute("UPDATE t SET mark = 1 WHERE id <= 10");
        if (!exclusive) {
            const Totals t = readBack(factory, path);
            EXPECT_EQ(t.rows, 6000);
            EXPECT_EQ(t.bytes, 6000 * 1000);
            EXPECT_EQ(t.marked, 10);
        }
        writer->close();
        const Totals t = readBack(factory, path);
        EXPECT_EQ(t.rows, 6000);
        EXPECT_EQ(t.bytes, 6000 * 1000);
        EXPECT_EQ(t.marked, 10);
        // The pages went to disk encrypted and verify one by one.
        EXPECT_EQ(checkPages(readFile(path), fromHex(rawKeyHex()), 4), QString());
    }
}

// A page rewritten several times before its batch goes out is written once, with its last content.
TEST(StagedWrites, LastWriteOfAPageWins)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QString path = dir.filePath("last.db");
    auto db = openWriter(factory, path, Mode{"DELETE", "OFF", "NORMAL"});
    db->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, v BLOB, mark INTEGER DEFAULT 0)");
    db->execute("BEGIN");
    for (int round = 0; round < 20; ++round)
        db->execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200) "
                    "INSERT OR REPLACE INTO t(id, k, v, mark) SELECT x, ?1, zeroblob(300), 0 FROM c",
                    {round});
    db->execute("COMMIT");
    EXPECT_EQ(db->queryValue("SELECT count(*) FROM t WHERE k = 19").integer(), 200);
    db->close();
    EXPECT_EQ(readBack(factory, path).rows, 200);
}

// Large batches are shared with worker threads that hold copies of the connection's cipher; a
// new key must reach them too, or pages written after a rekey would carry the old key.
TEST(StagedWrites, BatchesAfterARekeyUseTheNewKey)
{
    for (const char* journal : {"DELETE", "WAL"}) {
        SCOPED_TRACE(journal);
        QTemporaryDir dir;
        DatabaseFactory factory;
        const QString path = dir.filePath("rekeyed.db");
        const QByteArray newKeyHex = "8f2c6a0e4b1d3957a0c2e4f6081a3c5e7f90b2d4f6183a5c7e9fb1d3f5072941";
        {
            auto db = factory.open(path, keyed(rawKeyPragma()));
            db->execute(QStringLiteral("PRAGMA journal_mode = %1").arg(journal));
            db->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
            const QString fill = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 800) "
                                 "INSERT INTO t(v) SELECT randomblob(1500) FROM c";
            db->execute(fill);
            db->execute("PRAGMA rekey = \"x'" + QString::fromLatin1(newKeyHex) + "'\"");
            db->execute(fill);
            db->execute("UPDATE t SET v = randomblob(1400) WHERE id % 2 = 0");
            if (QByteArray(journal) == "WAL")
                db->execute("PRAGMA wal_checkpoint(TRUNCATE)");
            db->close();
        }
        EXPECT_EQ(checkPages(readFile(path), fromHex(newKeyHex), 4), QString());
        auto db = factory.open(path, keyed("x'" + newKeyHex + "'"));
        EXPECT_EQ(db->queryValue("PRAGMA integrity_check").toText(), "ok");
        EXPECT_EQ(db->queryValue("SELECT count(*) FROM t").integer(), 1600);
    }
}
