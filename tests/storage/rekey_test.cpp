#include "storage_test_support.h"

#include "storage/cipher_rekey.h"
#include "storage/sql_error.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

using namespace storage_test;

namespace {

const QByteArray kMagic("SQLite format 3\0", 16);

// A database with everything a logical copy must carry: rowid gaps behind an external-content
// full-text index, an AUTOINCREMENT counter, an index, a view, a trigger, user_version.
void buildClinic(Database& db)
{
    db.executeScript(R"(
        CREATE TABLE notes(body TEXT);
        CREATE VIRTUAL TABLE notes_fts USING fts5(body, content = 'notes', content_rowid = 'rowid', tokenize = 'trigram');
        CREATE TABLE visits(id INTEGER PRIMARY KEY AUTOINCREMENT, patient TEXT, fee REAL);
        CREATE INDEX visits_patient ON visits(patient);
        CREATE VIEW visit_totals AS SELECT patient, sum(fee) AS total FROM visits GROUP BY patient;
        CREATE TABLE visit_log(visit INTEGER);
        CREATE TRIGGER visits_logged AFTER INSERT ON visits BEGIN INSERT INTO visit_log VALUES (new.id); END;
        PRAGMA user_version = 39;
    )");
    db.transaction([](Database& tx) {
        for (int i = 1; i <= 60; ++i) {
            tx.execute("INSERT INTO notes(rowid, body) VALUES (?1, ?2)", {i * 3, QStringLiteral("note %1 about migraine-%1").arg(i)});
            tx.execute("INSERT INTO visits(patient, fee) VALUES (?1, ?2)", {QStringLiteral("p%1").arg(i % 7), 150.5});
        }
        tx.execute("INSERT INTO notes_fts(notes_fts) VALUES ('rebuild')");
        tx.execute("DELETE FROM visits WHERE id > 55");  // the counter stays at 60
    });
}

void expectClinic(Database& db, int extraVisits = 0)
{
    EXPECT_EQ(db.queryValue("PRAGMA integrity_check").toText(), "ok");
    EXPECT_EQ(db.userVersion(), 39);
    EXPECT_EQ(db.queryValue("SELECT count(*) FROM notes").integer(), 60);
    // Rowids survived the copy: the index still points at the right rows.
    EXPECT_EQ(db.queryValue("SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?1", {"\"migraine-17\""}).integer(), 51);
    EXPECT_EQ(db.queryValue("SELECT body FROM notes WHERE rowid = 51").text(), "note 17 about migraine-17");
    EXPECT_EQ(db.queryValue("SELECT count(*) FROM visits").integer(), 55 + extraVisits);
    EXPECT_EQ(db.queryValue("SELECT total FROM visit_totals WHERE patient = 'p1'").real(), 150.5 * 8);
    const qint64 next = db.execute("INSERT INTO visits(patient, fee) VALUES ('new', 1)").lastInsertRowId;
    EXPECT_EQ(next, 61 + extraVisits);
    EXPECT_EQ(db.queryValue("SELECT count(*) FROM visit_log WHERE visit = ?1", {next}).integer(), 1);
}

}  // namespace

TEST(Rekey, PlaintextBecomesEncryptedAndTheConnectionGoesOn)
{
    for (const char* mode : {"WAL", "DELETE"}) {
        QTemporaryDir dir;
        DatabaseFactory factory;
        const QString path = dir.filePath("clinic_local.db");
        auto db = factory.open(path, plain());
        db->execute(QStringLiteral("PRAGMA journal_mode = %1").arg(mode));
        buildClinic(*db);
        EXPECT_EQ(readFile(path).left(16), kMagic);

        EXPECT_EQ(db->queryValue("PRAGMA rekey = 'f47ac10b-58cc-4372-a567-0e02b2c3d479'").toText(), "ok");
        // The same connection reads and writes on, under the new key.
        expectClinic(*db);
        db->close();

        const QByteArray file = readFile(path);
        EXPECT_NE(file.left(16), kMagic) << mode;
        EXPECT_FALSE(file.contains("migraine")) << mode;
        EXPECT_FALSE(QFile::exists(path + "-hvrekey")) << mode;
        EXPECT_FALSE(QFile::exists(path + "-hvrekey-ready")) << mode;
        auto reopened = factory.open(path, keyed("f47ac10b-58cc-4372-a567-0e02b2c3d479"));
        EXPECT_EQ(reopened->queryValue("PRAGMA journal_mode").toText().toUpper(), mode);
        expectClinic(*reopened, 1);
    }
}

TEST(Rekey, EncryptedFileTakesANewKey)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QString path = dir.filePath("k.db");
    {
        auto db = factory.open(path, keyed(rawKeyPragma()));
        buildClinic(*db);
        db->execute("PRAGMA rekey = 'second-key'");
        expectClinic(*db);
    }
    EXPECT_THROW(factory.open(path, keyed(rawKeyPragma())), SqlError);
    auto db = factory.open(path, keyed("second-key"));
    expectClinic(*db, 1);
}

TEST(Rekey, RefusedInsideATransactionOrBesideAnotherConnection)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QString path = dir.filePath("busy.db");
    auto db = factory.open(path, plain());
    buildClinic(*db);
    EXPECT_THROW(db->transaction([](Database& tx) {
        tx.execute("INSERT INTO visit_log VALUES (0)");
        tx.execute("PRAGMA rekey = 'k'");
    }),
                 SqlError);
    {
        auto other = factory.open(path, plain());
        other->query("SELECT count(*) FROM notes");
        try {
            db->execute("PRAGMA rekey = 'k'");
            FAIL() << "rekeyed beside another connection";
        } catch (const SqlError& e) {
            EXPECT_EQ(e.sqliteCode(), SQLITE_BUSY);
        }
    }
    EXPECT_EQ(readFile(path).left(16), kMagic);
    expectClinic(*db);
    EXPECT_FALSE(QFile::exists(path + "-hvrekey"));
}

namespace {
QByteArray secondRawKey() { return "x'" + QByteArray("5e").repeated(32) + "'"; }

// A clinic file well past the 64 KiB head that a rekey writes last.
QByteArray encryptedClinic(const QString& dir, const QByteArray& key)
{
    DatabaseFactory factory;
    const QString path = dir + "/seed.db";
    {
        auto db = factory.open(path, keyed(key));
        buildClinic(*db);
        db->executeScript("CREATE TABLE scans(body BLOB);"
                          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 120) "
                          "INSERT INTO scans SELECT randomblob(2000) FROM c;");
    }
    const QByteArray bytes = readFile(path);
    QFile::remove(path);
    return bytes;
}

QStringList leftovers(const QString& path)
{
    QStringList out;
    for (const char* suffix : {"-hvrekey", "-hvrekey-ready", "-hvrekey-check"})
        if (QFile::exists(path + suffix))
            out << suffix;
    return out;
}

QStringList setAside(const QString& path)
{
    const QFileInfo info(path);
    return QDir(info.absolutePath()).entryList({info.fileName() + "-hvrekey-ready.set-aside-*"}, QDir::Files);
}
}  // namespace

// Before the commit point a kill leaves a scratch image (and its check), discarded at the next
// open; from it on, a ready image that the next open copies over the file, whatever part of the
// copy was done. Either way the file ends whole under one key.
TEST(Rekey, KilledAtEachStepEndsUnderTheOldKeyOrTheNew)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QByteArray seed = encryptedClinic(dir.path(), rawKeyPragma());
    ASSERT_GT(seed.size(), 3 * 65536);
    using Step = CipherRekey::Step;
    for (Step step : {Step::ScratchBuilt, Step::CheckWritten, Step::Committed, Step::TailPartlyCopied, Step::TailCopied,
                      Step::HeadWritten, Step::ImageInPlace, Step::ReadyRemoved}) {
        const int n = int(step);
        const QString path = dir.filePath(QStringLiteral("step-%1.db").arg(n));
        writeFile(path, seed);
        {
            auto db = factory.open(path, keyed(rawKeyPragma()));
            CipherRekey::stopAtForTesting(n);
            EXPECT_THROW(db->rekey(secondRawKey()), SqlError) << n;
            CipherRekey::stopAtForTesting(-1);
            db->close();
        }
        const bool committed = step >= Step::Committed;
        auto db = factory.open(path, keyed(committed ? secondRawKey() : rawKeyPragma()));
        expectClinic(*db);
        EXPECT_EQ(db->queryValue("SELECT count(*) FROM scans").integer(), 120) << n;
        db->close();
        EXPECT_EQ(leftovers(path), QStringList()) << n;
        EXPECT_EQ(setAside(path), QStringList()) << n;
        EXPECT_THROW(factory.open(path, keyed(committed ? rawKeyPragma() : secondRawKey())), SqlError) << n;
    }
}

// A ready image the next open cannot prove to be the whole re-keyed copy of this very file
// (empty, cut short, bit-flipped, without its check, or made for another database) is never
// copied over it: it is kept under another name and the file opens as it was.
TEST(Rekey, StrayReadyImageIsSetAsideAndTheDatabaseOpensUnchanged)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QByteArray seed = encryptedClinic(dir.path(), rawKeyPragma());
    // A genuine committed rekey of another file with the same contents, stopped before its copy.
    const QString other = dir.filePath("other.db");
    writeFile(other, seed);
    {
        auto db = factory.open(other, keyed(rawKeyPragma()));
        CipherRekey::stopAtForTesting(int(CipherRekey::Step::Committed));
        EXPECT_THROW(db->rekey(secondRawKey()), SqlError);
        CipherRekey::stopAtForTesting(-1);
    }
    const QByteArray foreignImage = readFile(other + "-hvrekey-ready");
    const QByteArray foreignCheck = readFile(other + "-hvrekey-check");
    ASSERT_GT(foreignImage.size(), 0);
    ASSERT_GT(foreignCheck.size(), 0);
    QByteArray flipped = foreignImage;
    flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 1);

    struct Case {
        const char* name;
        QByteArray image;
        QByteArray check;  // empty: none
    };
    const Case cases[] = {
        {"empty", QByteArray(), QByteArray()},
        {"cut short", foreignImage.left(3 * 4096), QByteArray()},
        {"whole, without a check", foreignImage, QByteArray()},
        {"another database's, with its check", foreignImage, foreignCheck},
        {"cut short, with its check", foreignImage.left(foreignImage.size() - 4096), foreignCheck},
        {"one bit flipped, with its check", flipped, foreignCheck},
    };
    for (const Case& c : cases) {
        const QString path = dir.filePath(QStringLiteral("stray-%1.db").arg(&c - cases));
        writeFile(path, seed);
        writeFile(path + "-hvrekey-ready", c.image);
        if (!c.check.isEmpty())
            writeFile(path + "-hvrekey-check", c.check);
        {
            auto db = factory.open(path, keyed(rawKeyPragma()));
            expectClinic(*db);
        }
        EXPECT_EQ(leftovers(path), QStringList()) << c.name;
        const QStringList aside = setAside(path);
        ASSERT_EQ(aside.size(), 1) << c.name;
        EXPECT_EQ(readFile(dir.filePath(aside[0])), c.image) << c.name << ": the set-aside bytes changed";
    }
}

// The planner's statistics survive a rekey as ANALYZE left them, so query plans do not change.
TEST(Rekey, KeepsThePlannersStatistics)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QString path = dir.filePath("stats.db");
    auto db = factory.open(path, plain());
    db->executeScript(R"(
        CREATE TABLE visits(id INTEGER PRIMARY KEY, patient INTEGER, day TEXT);
        CREATE INDEX visits_patient ON visits(patient);
        CREATE INDEX visits_day ON visits(day);
        WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 500)
        INSERT INTO visits(patient, day) SELECT x % 37, '2026-12-' || (x % 28 + 1) FROM c;
        ANALYZE;
    )");
    const QString statsSql = "SELECT tbl || '/' || coalesce(idx, '') || '=' || stat AS s FROM sqlite_stat1 ORDER BY tbl, idx";
    QStringList before;
    for (const auto& row : db->query(statsSql))
        before << row.value("s").toText();
    ASSERT_FALSE(before.isEmpty());
    db->execute("PRAGMA rekey = 'f47ac10b-58cc-4372-a567-0e02b2c3d479'");
    db->close();
    auto reopened = factory.open(path, keyed("f47ac10b-58cc-4372-a567-0e02b2c3d479"));
    QStringList after;
    for (const auto& row : reopened->query(statsSql))
        after << row.value("s").toText();
    EXPECT_EQ(after, before);
    EXPECT_EQ(reopened->queryValue("PRAGMA integrity_check").toText(), "ok");
}

// A logical copy is rarely the size of its source: a vacuumed source is packed tighter than the
// copy's unique index (filled in row order, its keys out of order), a source with many rows
// deleted is looser. In WAL mode the log index still gives the source's page count after the
// image has been copied in; the file must read, write and checkpoint whole at the new size.
TEST(Rekey, WalFileWhoseImageIsLargerOrSmallerThanTheSource)
{
    struct Case {
        const char* name;
        const char* tidy;
        bool grows;
    };
    for (const Case& c : {Case{"vacuumed source", "VACUUM", true}, Case{"rows deleted", "DELETE FROM patients WHERE id % 3 = 0", false}}) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        DatabaseFactory factory;
        const QString path = dir.filePath("wal.db");
        auto db = factory.open(path, keyed(rawKeyPragma()));
        db->execute("PRAGMA journal_mode = WAL");
        db->execute("CREATE TABLE patients(id INTEGER PRIMARY KEY, mrn TEXT UNIQUE, name TEXT)");
        db->transaction([](Database& tx) {
            for (int i = 0; i < 3000; ++i)
                tx.execute("INSERT INTO patients(mrn, name) VALUES (?1, ?2)",
                           {QStringLiteral("MRN-%1").arg((i * 7919) % 100003, 6, 10, QLatin1Char('0')), QStringLiteral("patient %1").arg(i)});
        });
        db->execute(c.tidy);
        const qint64 rows = db->queryValue("SELECT count(*) FROM patients").integer();
        const qint64 sourcePages = db->queryValue("PRAGMA page_count").integer();

        try {
            db->rekey(secondRawKey());
        } catch (const SqlError& e) {
            ADD_FAILURE() << "rekey failed: " << e.what();
            continue;
        }
        EXPECT_EQ(db->queryValue("PRAGMA integrity_check").toText(), "ok");
        const qint64 imagePages = db->queryValue("PRAGMA page_count").integer();
        EXPECT_EQ(imagePages > sourcePages, c.grows) << sourcePages << " -> " << imagePages;
        EXPECT_EQ(db->queryValue("SELECT count(*) FROM patients").integer(), rows);
        db->execute("INSERT INTO patients(mrn, name) VALUES ('MRN-new', 'after the rekey')");
        db->query("PRAGMA wal_checkpoint(TRUNCATE)");
        db->close();

        // Every page of the file is a page of the database under the new key: no page left
        // over from the source's size, none missing.
        const QByteArray file = readFile(path);
        EXPECT_EQ(checkPages(file, fromHex(QByteArray("5e").repeated(32)), 4), QString());
        auto reopened = factory.open(path, keyed(secondRawKey()));
        EXPECT_EQ(reopened->queryValue("PRAGMA integrity_check").toText(), "ok");
        EXPECT_EQ(reopened->queryValue("SELECT count(*) FROM patients").integer(), rows + 1);
        EXPECT_EQ(file.size() / 4096, reopened->queryValue("PRAGMA page_count").integer());
    }
}
