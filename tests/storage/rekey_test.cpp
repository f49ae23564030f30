#include "storage_test_support.h"

#include "storage/sql_error.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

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

// What a kill leaves behind: before the commit point a scratch image (discarded at the next
// open), after it the ready image and a file partly overwritten (finished at the next open).
TEST(Rekey, InterruptedRekeyIsFinishedOrDiscardedAtTheNextOpen)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QString path = dir.filePath("crash.db");
    const QString copy = dir.filePath("copy.db");
    {
        auto db = factory.open(path, plain());
        buildClinic(*db);
    }
    QFile::copy(path, copy);
    {
        auto db = factory.open(copy, plain());
        db->execute("PRAGMA rekey = 'new-key'");
    }
    const QByteArray plainImage = readFile(path);
    const QByteArray newImage = readFile(copy);

    writeFile(path + "-hvrekey", newImage.left(8192));
    {
        auto db = factory.open(path, plain());
        expectClinic(*db);
    }
    EXPECT_FALSE(QFile::exists(path + "-hvrekey"));

    writeFile(path, plainImage);
    writeFile(path + "-hvrekey-ready", newImage);
    QByteArray torn = plainImage;
    torn.replace(0, 3 * 4096, newImage.left(3 * 4096));
    writeFile(path, torn);
    {
        auto db = factory.open(path, keyed("new-key"));
        expectClinic(*db);
    }
    EXPECT_FALSE(QFile::exists(path + "-hvrekey-ready"));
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
