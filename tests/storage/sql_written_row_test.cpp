/*
 * Checks SqlWrittenRow's prediction of a stored row against SQLite itself. Each test starts from a
 * new unencrypted database whose table t covers the type affinities and kinds of default that
 * decide what SQLite stores. A shape is taken with of(), a statement runs on the same database,
 * and the shape is then given that statement's names, values and row id. The result must match
 * what readBack selects, or be absent where the test expects none. The last test changes the
 * schema instead and looks only at usable().
 */
#include "storage_test_support.h"

#include "storage/sql_written_row.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace storage_test;

namespace {

class SqlWrittenRowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = factory.open(dir.filePath("rows.db"), plain());
        // free has no type, so it keeps a value as bound. label's default is a number in a text
        // column: a row that leaves it out stores the text -3. stamp's default is worked out at
        // insert time, unlike the literal ones.
        db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, n INTEGER, flag INTEGER NOT NULL "
                    "DEFAULT 0, note TEXT DEFAULT 'it''s', data BLOB, num NUMERIC, score REAL, free, stamp TEXT "
                    "DEFAULT CURRENT_TIMESTAMP, label VARCHAR(20) DEFAULT -3)");
    }
    SqlRow readBack(qint64 id) { return db->query("SELECT * FROM t WHERE id = ?", {id}).first(); }

    // Members are destroyed in reverse order, so the test's handle on the database goes first and
    // the directory is removed last.
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
};

// What the table stores, worked out without a read, equals what a read gives back, value and type,
// wherever it answers; it answers none exactly where the stored value could differ.
TEST_F(SqlWrittenRowTest, AnInsertsRowIsTheReadBackRowOrNone)
{
    const SqlWrittenRow shape = SqlWrittenRow::of(*db, "t");
    ASSERT_TRUE(shape.usable());
    // A high surrogate needs a low one after it; here an x follows, so the text has no exact UTF-8
    // form.
    const QString surrogate = QString(QChar(0xD800)) + QStringLiteral("x");
    struct Case {
        const char* what;
        QStringList names;
        QList<SqlValue> values;
        bool answered;
    };
    // Names and values pair up by position. Except in the case about the non-literal default,
    // stamp is given everywhere, so that its time-dependent default can't be the reason for a
    // missing answer.
    const QList<Case> cases = {
        {"every value as its column keeps it",
         {"name", "n", "flag", "note", "data", "num", "score", "free", "stamp", "label"},
         {SqlValue("Asha"), SqlValue(qint64(42)), SqlValue(qint64(1)), SqlValue(), SqlValue(QByteArray("\x00\x01", 2)),
          SqlValue(qint64(7)), SqlValue(2.5), SqlValue(QStringLiteral("12")), SqlValue("2026-01-01"), SqlValue("x")},
         true},
        {"literal defaults fill the columns left out", {"name", "stamp"}, {SqlValue(QString()), SqlValue("s")}, true},
        {"a whole number in a text column becomes its digits",
         {"name", "stamp", "label"},
         {SqlValue(qint64(-120)), SqlValue("s"), SqlValue(qint64(5))},
         true},
        {"a blob and a null stay what they are in any column",
         {"n", "score", "stamp"},
         {SqlValue(QByteArray("7")), SqlValue(), SqlValue("s")},
         true},
        {"a text with a NUL keeps it", {"name", "stamp"}, {SqlValue(QStringLiteral("a") + QChar(0) + "b"), SqlValue("s")}, true},
        {"a non-literal default left out", {"name"}, {SqlValue("x")}, false},
        {"text in an integer column may turn into a number", {"n", "stamp"}, {SqlValue("42"), SqlValue("s")}, false},
        {"text in a numeric column", {"num", "stamp"}, {SqlValue("1e3"), SqlValue("s")}, false},
        {"a real in a text column", {"name", "stamp"}, {SqlValue(0.1), SqlValue("s")}, false},
        {"a real in an integer column", {"n", "stamp"}, {SqlValue(3.0), SqlValue("s")}, false},
        {"a whole number in a real column", {"score", "stamp"}, {SqlValue(qint64(3)), SqlValue("s")}, false},
        {"text that is not valid UTF-16", {"name", "stamp"}, {SqlValue(surrogate), SqlValue("s")}, false},
        {"a name that is no column", {"nickname", "stamp"}, {SqlValue("x"), SqlValue("s")}, false},
        {"the row id named", {"id", "stamp"}, {SqlValue(qint64(99)), SqlValue("s")}, false},
        {"a name given twice", {"name", "name", "stamp"}, {SqlValue("a"), SqlValue("b"), SqlValue("s")}, false},
    };
    for (const Case& c : cases) {
        QStringList marks;
        for (qsizetype i = 0; i < c.names.size(); ++i)
            marks << "?";
        qint64 rowId = 0;
        try {
            // Two names give INSERT INTO t (n, stamp) VALUES (?, ?). The values are bound, so
            // SQLite and afterInsert work from the same list.
            rowId = db->execute("INSERT INTO t (" + c.names.join(", ") + ") VALUES (" + marks.join(", ") + ")", c.values)
                        .lastInsertRowId;
        } catch (const std::exception&) {
            // A statement SQLite refuses is never asked about.
            EXPECT_FALSE(c.answered) << c.what;
            continue;
        }
        const auto row = shape.afterInsert(c.names, c.values, rowId);
        // ASSERT ends the whole test at the first wrong answer, so past this line a missing row is
        // an expected one.
        ASSERT_EQ(row.has_value(), c.answered) << c.what;
        if (!row)
            continue;
        const SqlRow back = readBack(rowId);
        EXPECT_EQ(row->columns(), back.columns()) << c.what;
        EXPECT_EQ(row->values(), back.values()) << c.what;
    }
}

TEST_F(SqlWrittenRowTest, AnUpdateNamingEveryColumnIsTheReadBackRow)
{
    const SqlWrittenRow shape = SqlWrittenRow::of(*db, "t");
    const qint64 id = db->execute("INSERT INTO t (name, stamp) VALUES ('a', 's')").lastInsertRowId;
    const QStringList all{"name", "n", "flag", "note", "data", "num", "score", "free", "stamp", "label"};
    const QList<SqlValue> values{SqlValue("b"), SqlValue(qint64(3)), SqlValue(qint64(0)), SqlValue("n"), SqlValue(),
                                 SqlValue(qint64(1)), SqlValue(1.25), SqlValue(), SqlValue("t"), SqlValue(qint64(8))};
    QStringList sets;
    for (const QString& n : all)
        sets << n + " = ?";
    // The row id fills the last placeholder. It goes on a copy because values must keep ten
    // entries to line up with the ten names in all.
    QList<SqlValue> args = values;
    args << id;
    db->execute("UPDATE t SET " + sets.join(", ") + " WHERE id = ?", args);
    const auto row = shape.afterUpdate(all, values, id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->values(), readBack(id).values());
    // An update that leaves a column out keeps its stored value, which only a read knows.
    EXPECT_FALSE(shape.afterUpdate(all.mid(1), values.mid(1), id).has_value());
}

// Anything that can change a row after its statement wrote it makes the table unusable; a
// trigger that writes a table whose name merely starts with this one's does not.
TEST_F(SqlWrittenRowTest, TriggersThatCanChangeTheRowTurnItOff)
{
    db->execute("CREATE TABLE t_search (id INTEGER, name TEXT)");
    // Stays for the whole test: an insert into t also inserts into t_search, so a trigger on
    // t_search can reach back into t.
    db->execute("CREATE TRIGGER t_ai AFTER INSERT ON t BEGIN INSERT INTO t_search (id, name) VALUES (new.id, new.name); END");
    EXPECT_TRUE(SqlWrittenRow::of(*db, "t").usable());
    // Between them these cover a direct update, a write to t by way of t_search, the name in
    // double quotes and in brackets, a delete, a replace, an insert skipped by RAISE(IGNORE), and
    // a trigger in the temp schema.
    for (const char* trigger :
         {"CREATE TRIGGER x AFTER INSERT ON t BEGIN UPDATE t SET n = 1 WHERE id = new.id; END",
          "CREATE TRIGGER x AFTER INSERT ON t_search BEGIN UPDATE OR IGNORE \"t\" SET n = 1; END",
          "CREATE TRIGGER x AFTER INSERT ON t BEGIN DELETE FROM t WHERE id = new.id; END",
          "CREATE TRIGGER x AFTER INSERT ON t_search BEGIN INSERT OR REPLACE INTO [t] (id) VALUES (1); END",
          "CREATE TRIGGER x BEFORE INSERT ON t BEGIN SELECT RAISE(IGNORE) WHERE new.n = 5; END",
          "CREATE TEMP TRIGGER x AFTER INSERT ON t BEGIN UPDATE t SET n = 2; END"}) {
        db->execute(trigger);
        EXPECT_FALSE(SqlWrittenRow::of(*db, "t").usable()) << trigger;
        // Frees the name x and leaves the next trigger to be judged on its own.
        db->execute("DROP TRIGGER x");
    }
    // b gets its value from a, 8 for a = 4, and no statement can supply it.
    db->execute("CREATE TABLE g (a INTEGER, b INTEGER GENERATED ALWAYS AS (a * 2))");
    EXPECT_FALSE(SqlWrittenRow::of(*db, "g").usable());
    EXPECT_FALSE(SqlWrittenRow::of(*db, "missing").usable());
}

}  // namespace
