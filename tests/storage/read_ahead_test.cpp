#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace storage_test;

// Scans read pages verified ahead on helper threads; a page changed by another connection or by
// the scanning connection itself must never be served from what was prepared before.
TEST(ReadAhead, ScansSeeEveryChange)
{
    for (const char* mode : {"WAL", "DELETE"}) {
        QTemporaryDir dir;
        DatabaseFactory factory;
        const QString path = dir.filePath("scan.db");
        auto reader = factory.open(path, keyed(rawKeyPragma()));
        reader->execute(QStringLiteral("PRAGMA journal_mode = %1").arg(mode));
        reader->execute("CREATE TABLE big(id INTEGER PRIMARY KEY, n INTEGER, pad BLOB)");
        reader->execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 6000) "
                        "INSERT INTO big(n, pad) SELECT 1, randomblob(500) FROM c");
        reader->execute("PRAGMA cache_size = 4");
        auto writer = factory.open(path, keyed(rawKeyPragma()));
        writer->execute("PRAGMA cache_size = 4");
        for (int round = 2; round <= 6; ++round) {
            EXPECT_EQ(reader->queryValue("SELECT sum(n) FROM big").integer(), 6000LL * (round - 1)) << mode;
            // A scan that stops half way leaves pages prepared ahead of where it stopped.
            EXPECT_EQ(reader->queryValue("SELECT sum(n) FROM (SELECT n FROM big LIMIT 100)").integer(), 100LL * (round - 1));
            Database& who = round % 2 ? *reader : *writer;  // the change comes from either side
            who.execute("UPDATE big SET n = ?1", {round});
            if (QByteArray(mode) == "WAL" && round == 4)
                writer->execute("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        EXPECT_EQ(reader->queryValue("SELECT sum(n) FROM big").integer(), 6000LL * 6) << mode;
        EXPECT_EQ(writer->queryValue("PRAGMA integrity_check").toText(), "ok") << mode;
    }
}

// Closing a descriptor drops every POSIX lock the process holds on the file; the read-ahead
// must therefore never open (and close) one of its own. While one connection holds a write
// lock, another connection's scan and close must leave that lock in force for other processes.
TEST(ReadAhead, ClosingAScannerKeepsTheProcessLocks)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QString path = dir.filePath("locks.db");
    auto writer = factory.open(path, keyed(rawKeyPragma()));
    writer->execute("CREATE TABLE big(id INTEGER PRIMARY KEY, pad BLOB)");
    writer->execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
                    "INSERT INTO big(pad) SELECT randomblob(500) FROM c");
    writer->transaction([&](Database& tx) {
        tx.execute("INSERT INTO big(pad) VALUES (x'00')");
        {
            auto scanner = factory.open(path, keyed(rawKeyPragma()));
            scanner->execute("PRAGMA cache_size = 4");
            scanner->query("SELECT count(pad) FROM big");
            scanner->close();
        }
        const auto other = runProgram(shellPath(), {path},
                                      "PRAGMA key = \"" + rawKeyPragma() + "\";\nINSERT INTO big(pad) VALUES (x'01');\n");
        EXPECT_EQ(other.exitCode, 1);
        EXPECT_EQ(other.err, "Error: database is locked\n");
    });
    EXPECT_EQ(writer->queryValue("SELECT count(*) FROM big").integer(), 3001);
}
