#include "storage_test_support.h"

#include "storage/sql_error.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QCryptographicHash>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <thread>

#include <signal.h>

using namespace storage_test;

// What a writer killed in the middle of a rollback-mode transaction leaves: a database some of
// whose pages the transaction already overwrote (its cache spilled), and a hot journal whose
// first segment SQLite synced (magic and record count in its header) before it wrote them.
namespace {

std::uint32_t be32(const QByteArray& b, qsizetype at)
{
    return std::uint32_t(uchar(b[at])) << 24 | std::uint32_t(uchar(b[at + 1])) << 16 | std::uint32_t(uchar(b[at + 2])) << 8
           | uchar(b[at + 3]);
}

QByteArray contents(Database& db)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const SqlRow& row : db.query("SELECT id, body FROM visits ORDER BY id")) {
        hash.addData(QByteArray::number(row.value("id").integer()));
        hash.addData(row.value("body").blob());
    }
    return hash.result();
}

struct HotJournal {
    QByteArray database;
    QByteArray journal;
    QByteArray committed;  // contents() before the transaction
    qsizetype sector = 0;
    std::uint32_t syncedRecords = 0;
    qsizetype unsyncedHeader = -1;  // a later segment SQLite had not synced yet
};

constexpr qsizetype kRecord = 4096 + 8;

HotJournal makeHotJournal(const QString& dir)
{
    DatabaseFactory factory;
    const QString path = dir + "/writer.db";
    HotJournal h;
    {
        auto db = factory.open(path, keyed(rawKeyPragma()));
        db->execute("CREATE TABLE visits(id INTEGER PRIMARY KEY, body BLOB)");
        db->transaction([](Database& tx) {
            for (int i = 0; i < 300; ++i)
                tx.execute("INSERT INTO visits(body) VALUES (randomblob(1500))");
        });
        h.committed = contents(*db);
    }
    auto writer = factory.open(path, keyed(rawKeyPragma()));
    writer->execute("PRAGMA cache_size = 10");
    writer->execute("BEGIN");
    // Rewrites every page; the small cache spills many times (each spill syncs the journal and
    // starts a new segment), and the pages changed after the last spill stay in an unsynced one.
    writer->execute("UPDATE visits SET body = randomblob(1500)");
    h.database = readFile(path);
    h.journal = readFile(path + "-journal");
    writer->execute("ROLLBACK");
    writer->close();

    h.sector = qsizetype(be32(h.journal, 20));
    h.syncedRecords = be32(h.journal, 8);
    for (qsizetype hdr = 0; hdr + 28 <= h.journal.size();) {
        if (be32(h.journal, hdr) != 0xd9d505f9u) {
            h.unsyncedHeader = hdr;
            break;
        }
        const qsizetype end = hdr + h.sector + qsizetype(be32(h.journal, hdr + 8)) * kRecord;
        hdr = (end + h.sector - 1) / h.sector * h.sector;
    }
    return h;
}

}  // namespace

TEST(JournalPlayback, DamageWithinTheSyncedRecordsRefusesTheOpenAndKeepsBothFiles)
{
    QTemporaryDir dir;
    const HotJournal hot = makeHotJournal(dir.path());
    ASSERT_GT(hot.syncedRecords, 2u);
    ASSERT_NE(hot.database, QByteArray()) << "the transaction wrote no page before the snapshot";
    ASSERT_GT(hot.unsyncedHeader, 0) << "no unsynced segment to damage";

    const qsizetype firstRecord = hot.sector;
    const qsizetype lastSynced = hot.sector + qsizetype(hot.syncedRecords - 1) * kRecord;
    const qsizetype tail = hot.unsyncedHeader + hot.sector;
    ASSERT_GT(hot.journal.size(), tail + kRecord);
    struct Case {
        const char* name;
        qsizetype flipAt;  // -1: the journal as the crash left it
        QByteArray key;
        bool opens;
        int code;
    };
    const Case cases[] = {
        {"intact", -1, rawKeyPragma(), true, 0},
        {"first record's page", firstRecord + 4 + 100, rawKeyPragma(), false, SQLITE_CORRUPT},
        {"last synced record's page", lastSynced + 4 + 4000, rawKeyPragma(), false, SQLITE_CORRUPT},
        {"a synced record's page number", firstRecord + kRecord + 3, rawKeyPragma(), false, SQLITE_CORRUPT},
        {"a synced record's checksum", firstRecord + 2 * kRecord - 1, rawKeyPragma(), false, SQLITE_CORRUPT},
        {"unsynced tail", tail + 4 + 100, rawKeyPragma(), true, 0},
        {"intact, wrong key", -1, "x'" + QByteArray(64, 'a') + "'", false, SQLITE_NOTADB},
    };
    DatabaseFactory factory;
    for (const Case& c : cases) {
        const QString path = dir.filePath(QStringLiteral("crash-%1.db").arg(&c - cases));
        QByteArray journal = hot.journal;
        if (c.flipAt >= 0)
            journal[c.flipAt] = char(journal[c.flipAt] ^ 0x04);
        writeFile(path, hot.database);
        writeFile(path + "-journal", journal);
        if (c.opens) {
            auto db = factory.open(path, keyed(c.key));
            EXPECT_EQ(db->queryValue("PRAGMA integrity_check").toText(), "ok") << c.name;
            EXPECT_EQ(contents(*db), hot.committed) << c.name << ": the transaction was not rolled back whole";
            db->close();
            EXPECT_FALSE(QFile::exists(path + "-journal")) << c.name;
            continue;
        }
        try {
            factory.open(path, keyed(c.key));
            ADD_FAILURE() << c.name << ": opened";
        } catch (const SqlError& e) {
            EXPECT_EQ(e.sqliteCode(), c.code) << c.name << ": " << e.message().toStdString();
            if (c.code == SQLITE_CORRUPT) {
                EXPECT_TRUE(e.message().contains("rollback journal")) << e.message().toStdString();
            }
        }
        // Nothing was played back or deleted: a repaired journal (or the right key) still
        // restores the transaction's pages.
        EXPECT_EQ(readFile(path), hot.database) << c.name;
        EXPECT_EQ(readFile(path + "-journal"), journal) << c.name;
    }
}

// Another process reading the file (a second program on the clinic PC, the SQL shell, the
// start-up's own encryption proof on its worker) holds a shared lock for a moment. An open that
// finds a hot journal must wait for that lock to roll the journal back, not fail with "database
// is locked" and leave the clinic unable to start after a power cut.
TEST(JournalPlayback, AnOpenThatFindsAHotJournalWaitsForAReaderToLetGo)
{
    QTemporaryDir dir;
    const HotJournal hot = makeHotJournal(dir.path());
    const QString path = dir.filePath(QStringLiteral("locked.db"));
    writeFile(path, hot.database);
    writeFile(path + "-journal", hot.journal);

    // SQLite's shared lock is a POSIX read lock over 510 bytes after the pending byte; a lock
    // held by another process keeps this one's exclusive lock (needed for the playback) out.
    QProcess reader;
    reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    reader.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import fcntl, os, sys\n"
                                 "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                                 "fcntl.lockf(fd, fcntl.LOCK_SH, 510, 0x40000002)\n"
                                 "print('locked', flush=True)\n"
                                 "sys.stdin.read()\n"),
                  path});
    ASSERT_TRUE(reader.waitForStarted(30000));
    ASSERT_TRUE(reader.waitForReadyRead(60000)) << "the reader did not take its lock";
    ASSERT_EQ(reader.readLine().trimmed(), QByteArray("locked"));

    std::atomic<bool> released{false};
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        released = true;
        ::kill(pid_t(reader.processId()), SIGKILL);  // its lock goes with it
    });
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
    try {
        db = factory.open(path, keyed(rawKeyPragma()));
    } catch (const SqlError& e) {
        ADD_FAILURE() << "the open failed while the reader held its lock: " << e.message().toStdString();
    }
    release.join();
    reader.waitForFinished(30000);
    ASSERT_TRUE(db);
    EXPECT_TRUE(released.load()) << "the open did not wait for the reader";
    EXPECT_EQ(db->queryValue("PRAGMA integrity_check").toText(), "ok");
    EXPECT_EQ(contents(*db), hot.committed) << "the transaction was not rolled back whole";
    db->close();
    EXPECT_FALSE(QFile::exists(path + "-journal"));
}
