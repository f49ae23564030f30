/*
 * Checks SQLite features on a keyed database in WAL mode: trigram search, an index over a JSON
 * expression, upserts and triggers. Each test builds its own tables in a fresh file, writes a few
 * rows and compares what the engine answers. For the index, the query plan is checked too, since
 * the right rows alone would not show that it was used.
 */
#include "storage_test_support.h"

#include "storage/sql_error.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace storage_test;

// The features the clinic schema relies on, checked on an encrypted database with the real engine.
class EngineOnEncryptedDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = factory.open(dir.filePath("engine.db"), keyed(rawKeyPragma()));
        db->execute("PRAGMA journal_mode = WAL");
    }
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
};

TEST_F(EngineOnEncryptedDb, Fts5TrigramFindsSubstrings)
{
    // The trigram tokenizer indexes every run of three characters, so MATCH finds text inside a
    // word, as with ghuna in Raghunathan. A search needs at least three characters to match.
    db->execute("CREATE VIRTUAL TABLE search USING fts5(name, notes, tokenize = 'trigram')");
    db->execute("INSERT INTO search(rowid, name, notes) VALUES (7, 'Priya Raghunathan', 'chronic sinusitis')");
    db->execute("INSERT INTO search(rowid, name, notes) VALUES (9, 'राम कुमार', 'follow-up')");
    EXPECT_EQ(db->queryValue("SELECT rowid FROM search WHERE search MATCH ?1", {"ghuna"}).integer(), 7);
    // No row contains this text, and queryValue answers a query without rows with a null value.
    EXPECT_EQ(db->queryValue("SELECT rowid FROM search WHERE search MATCH ?1", {"नुसाइ"}).isNull(), true);
    EXPECT_EQ(db->queryValue("SELECT rowid FROM search WHERE search MATCH ?1", {"कुमा"}).integer(), 9);
    EXPECT_EQ(db->queryValue("SELECT count(*) FROM search WHERE notes LIKE ?1", {"%sinus%"}).integer(), 1);
}

TEST_F(EngineOnEncryptedDb, JsonExtractExpressionIndexIsUsed)
{
    db->execute("CREATE TABLE events(id INTEGER PRIMARY KEY, payload TEXT)");
    db->execute("CREATE INDEX events_patient ON events(json_extract(payload, '$.patient_id'))");
    // i % 5 spreads the 50 events over p0 to p4, so each patient gets ten.
    for (int i = 0; i < 50; ++i)
        db->execute("INSERT INTO events(payload) VALUES (json_object('patient_id', ?1, 'kind', 'visit'))", {QStringLiteral("p%1").arg(i % 5)});
    // SQLite uses an expression index only if the query repeats the indexed expression, so the
    // json_extract call must stay the same in both.
    const auto plan = db->query("EXPLAIN QUERY PLAN SELECT id FROM events WHERE json_extract(payload, '$.patient_id') = ?1", {"p3"});
    ASSERT_FALSE(plan.isEmpty());
    EXPECT_TRUE(plan.last().value("detail").toText().contains("events_patient")) << plan.last().value("detail").toText().toStdString();
    EXPECT_EQ(db->queryValue("SELECT count(*) FROM events WHERE json_extract(payload, '$.patient_id') = ?1", {"p3"}).integer(), 10);
}

TEST_F(EngineOnEncryptedDb, UpsertAndTriggers)
{
    db->executeScript(R"(
        CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT, updated INTEGER NOT NULL DEFAULT 0);
        CREATE TABLE audit(key TEXT, old TEXT, new TEXT);
        CREATE TRIGGER settings_audit AFTER UPDATE ON settings BEGIN
            INSERT INTO audit VALUES (new.key, old.value, new.value);
        END;
    )");
    // In the update branch, excluded.value is the value that was offered, while plain updated is
    // the stored row's counter.
    const QString upsert = "INSERT INTO settings(key, value) VALUES (?1, ?2) "
                           "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated = updated + 1";
    db->execute(upsert, {"clinic_code", "A1"});
    db->execute(upsert, {"clinic_code", "B2"});
    // A1 is a plain insert and leaves updated at 0; B2 and C3 hit the conflict and raise it to 2.
    // The trigger fires on updates only, so audit holds A1 to B2 and B2 to C3.
    db->execute(upsert, {"clinic_code", "C3"});
    const auto row = db->query("SELECT value, updated FROM settings WHERE key = ?1", {"clinic_code"}).first();
    EXPECT_EQ(row.at(0).text(), "C3");
    EXPECT_EQ(row.at(1).integer(), 2);
    const auto audit = db->query("SELECT old, new FROM audit ORDER BY rowid");
    ASSERT_EQ(audit.size(), 2);
    EXPECT_EQ(audit[0].at(0).text(), "A1");
    EXPECT_EQ(audit[1].at(1).text(), "C3");
    EXPECT_EQ(db->queryValue("PRAGMA integrity_check").toText(), "ok");
}
