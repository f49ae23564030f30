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
