#include "storage_test_support.h"

#include "storage/sql_error.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QFileInfo>
#include <QTemporaryDir>

using namespace storage_test;

namespace {

// A small encrypted database whose every page is in use: a table, its index, long values.
QString makeDatabase(const QTemporaryDir& dir, DatabaseFactory& factory, const QString& name)
{
    const QString path = dir.filePath(name);
    auto db = factory.open(path, keyed(rawKeyPragma()));
    db->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
    db->execute("CREATE INDEX t_body ON t(body)");
    db->transaction([](Database& tx) {
        for (int i = 0; i < 40; ++i)
            tx.execute("INSERT INTO t(body) VALUES (?1)", {QString(200, QChar('a' + i % 26)) + QString::number(i)});
    });
    db->close();
    return path;
}

// Reads every page: the schema, the table, the index.
void readEverything(DatabaseFactory& factory, const QString& path)
{
    auto db = factory.open(path, keyed(rawKeyPragma()));
    db->query("SELECT * FROM t");
    db->query("SELECT body FROM t INDEXED BY t_body ORDER BY body");
    if (db->queryValue("PRAGMA integrity_check").toText() != "ok")
        throw SqlError(SQLITE_CORRUPT, SQLITE_CORRUPT, "integrity_check");
}

}  // namespace

TEST(Tamper, OneFlippedBitAnywhereInAnyPageFailsTheRead)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QString path = makeDatabase(dir, factory, "base.db");
    const QByteArray original = readFile(path);
    const int pages = int(original.size() / 4096);
    ASSERT_GE(pages, 4);
    readEverything(factory, path);  // the untouched file reads

    // Salt, first encrypted byte, middle, last encrypted byte, IV, MAC and the last byte.
    const int offsets[] = {0, 15, 16, 2048, 4015, 4016, 4031, 4032, 4095};
    int cases = 0;
    for (int page = 0; page < pages; ++page) {
        for (int off : offsets) {
            if (page > 0 && off < 16)
                continue;
            QByteArray bytes = original;
            bytes[page * 4096 + off] = char(bytes[page * 4096 + off] ^ 0x10);
            const QString tampered = dir.filePath(QStringLiteral("t-%1-%2.db").arg(page).arg(off));
            writeFile(tampered, bytes);
            try {
                readEverything(factory, tampered);
                ADD_FAILURE() << "page " << page + 1 << " offset " << off << " read without error";
            } catch (const SqlError& e) {
                if (page == 0) {
                    EXPECT_STREQ(e.what(), "file is not a database") << "offset " << off;
                }
            }
            ++cases;
        }
    }
    EXPECT_GT(cases, 30);
}

TEST(Tamper, WrongKeyAndPlaintextFileFailAsNotADatabase)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QString path = makeDatabase(dir, factory, "k.db");
    try {
        factory.open(path, keyed("not-the-key"));
        FAIL() << "opened under a wrong key";
    } catch (const SqlError& e) {
        EXPECT_EQ(e.sqliteCode(), SQLITE_NOTADB);
        EXPECT_STREQ(e.what(), "file is not a database");
    }

    const QString plainPath = dir.filePath("plain.db");
    {
        auto db = factory.open(plainPath, plain());
        db->execute("CREATE TABLE t(a)");
    }
    try {
        factory.open(plainPath, keyed("any-key"));
        FAIL() << "a plaintext file opened with a key";
    } catch (const SqlError& e) {
        EXPECT_EQ(e.sqliteCode(), SQLITE_NOTADB);
    }
    // And through PRAGMA key, as the key arrives from a configure step.
    auto db = factory.open(plainPath, plain());
    db->execute("PRAGMA key = 'any-key'");
    EXPECT_THROW(db->query("SELECT * FROM t"), SqlError);
}

TEST(Tamper, TruncatedFileFails)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QString path = makeDatabase(dir, factory, "tr.db");
    const QByteArray original = readFile(path);
    for (qsizetype cut : {original.size() - 4096, original.size() - 100, qsizetype(4096 + 17), qsizetype(2000)}) {
        const QString tampered = dir.filePath(QStringLiteral("cut-%1.db").arg(cut));
        writeFile(tampered, original.left(cut));
        EXPECT_THROW(readEverything(factory, tampered), SqlError) << "cut at " << cut;
    }
}

// A frame torn by a crash (here: the last frame's page damaged) reads as the end of the log:
// the database opens, is sound, and holds every earlier transaction.
TEST(Tamper, DamagedLastLogFrameEndsTheLog)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QString path = dir.filePath("wal.db");
    const QString copy = dir.filePath("copy.db");
    auto db = factory.open(path, keyed(rawKeyPragma()));
    db->execute("PRAGMA journal_mode = WAL");
    db->execute("PRAGMA wal_autocheckpoint = 0");
    db->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
    for (int i = 1; i <= 5; ++i)
        db->execute("INSERT INTO t(v) VALUES (?1)", {QStringLiteral("txn %1").arg(i)});
    // The files as a crash would leave them: the main file and its unfinished log.
    writeFile(copy, readFile(path));
    QByteArray wal = readFile(path + "-wal");
    ASSERT_GT(wal.size(), 32 + 5 * (24 + 4096));
    const qsizetype frameSize = 24 + 4096;
    const qsizetype frames = (wal.size() - 32) / frameSize;
    wal[32 + (frames - 1) * frameSize + 24 + 100] ^= 0x01;
    writeFile(copy + "-wal", wal);

    auto reopened = factory.open(copy, keyed(rawKeyPragma()));
    EXPECT_EQ(reopened->queryValue("PRAGMA integrity_check").toText(), "ok");
    EXPECT_EQ(reopened->queryValue("SELECT count(*) FROM t").integer(), 4);
    EXPECT_EQ(reopened->queryValue("SELECT max(v) FROM t").text(), "txn 4");
}

// A file left in WAL mode with committed transactions still in its log (the writer was killed,
// so the log was never folded back) is opened under a wrong key before the right one: the wrong
// key must fail without touching the log, so that the right key still finds every committed row.
TEST(Tamper, AWrongKeyLeavesAKilledWritersLogForTheRightKey)
{
    QTemporaryDir dir;
    const QString live = dir.filePath("live.db");
    const QString image = dir.filePath("image.db");
    {
        DatabaseFactory factory;
        auto db = factory.open(live, keyed(rawKeyPragma()));
        db->execute("PRAGMA journal_mode = WAL");
        db->execute("PRAGMA wal_autocheckpoint = 0");
        db->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
        for (int i = 0; i < 30; ++i)
            db->execute("INSERT INTO t(body) VALUES (?1)", {QString(300, QChar('a' + i % 26))});
        // What a kill leaves: the main file and its log as they are, no shared index.
        writeFile(image, readFile(live));
        writeFile(image + "-wal", readFile(live + "-wal"));
        db->close();
    }
    ASSERT_GT(QFileInfo(image + "-wal").size(), 0);
    {
        DatabaseFactory factory;
        try {
            factory.open(image, keyed("not-the-key"));
            ADD_FAILURE() << "opened under a wrong key";
        } catch (const SqlError& e) {
            EXPECT_EQ(e.sqliteCode(), SQLITE_NOTADB);
        }
    }
    DatabaseFactory factory;
    auto db = factory.open(image, keyed(rawKeyPragma()));
    EXPECT_EQ(db->queryValue("SELECT count(*) FROM t").integer(), 30);
}
