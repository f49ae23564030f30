/*
 * Checks that SqlMultiRow spreads a flat list of values over multi-row statements without losing,
 * shifting or mixing rows. The fixture gives each test an empty table in its own temporary
 * database. The tests build a statement from its head, column count and optional tail, run it on
 * that connection, and read the table back with plain queries.
 */
#include "storage_test_support.h"

#include "runtime/argument_error.h"
#include "storage/sql_multi_row.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace storage_test;

namespace {

class SqlMultiRowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = factory.open(dir.filePath("rows.db"), plain());
        db->execute("CREATE TABLE t(n INTEGER PRIMARY KEY, label TEXT, tag TEXT)");
    }
    // Members are destroyed in reverse order, so the test's connection handle goes before the
    // factory and the directory.
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
};

// Row counts around every chunk size (128, 32, 8, 1): each row keeps its own values and its place.
TEST_F(SqlMultiRowTest, EveryRowLandsWithItsOwnValuesWhateverTheCount)
{
    const SqlMultiRow insert(QStringLiteral("INSERT INTO t (n, label, tag) "), 3);
    // 0 must be accepted and insert nothing; 170 is 128 + 32 + 8 + 1 + 1 when the largest chunks
    // go first.
    for (const int count : {0, 1, 7, 8, 9, 127, 128, 129, 170, 250, 300}) {
        // Each count numbers its rows from 0 again, which would collide with the primary key of
        // rows left behind.
        db->execute("DELETE FROM t");
        QList<SqlValue> values;
        for (int i = 0; i < count; ++i)
            values << qint64(i) << QStringLiteral("row %1").arg(i) << (i % 3 ? SqlValue(QStringLiteral("t")) : SqlValue());
        db->transaction([&](Database& tx) { insert.run(tx, values); });
        const auto rows = db->query("SELECT n, label, tag FROM t ORDER BY rowid");
        ASSERT_EQ(rows.size(), count);
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(rows[i].at(0).toInteger(), i) << count;
            ASSERT_EQ(rows[i].at(1).toText(), QStringLiteral("row %1").arg(i)) << count;
            ASSERT_EQ(rows[i].at(2).isNull(), i % 3 == 0) << count;
        }
    }
}

// Values of the tail follow each chunk's rows: an UPDATE ... FROM (VALUES ...) of 200 rows
// across chunks changes exactly the rows named that the tail's condition lets through.
TEST_F(SqlMultiRowTest, TailValuesBindAfterEveryChunk)
{
    db->transaction([&](Database& tx) {
        QList<SqlValue> values;
        for (int i = 0; i < 300; ++i)
            values << qint64(i) << QStringLiteral("old") << (i % 2 ? QStringLiteral("b") : QStringLiteral("a"));
        SqlMultiRow(QStringLiteral("INSERT INTO t (n, label, tag) "), 3).run(tx, values);
    });
    // SQLite names the columns of VALUES column1 and column2. The last argument declares one tail
    // value, the tag, which each chunk's statement needs bound again.
    const SqlMultiRow update(QStringLiteral("UPDATE t SET label = v.column2 FROM ("), 2,
                             QStringLiteral(") AS v WHERE t.n = v.column1 AND t.tag = ?"), 1);
    QList<SqlValue> values;
    for (int i = 0; i < 200; ++i)
        values << qint64(i) << QStringLiteral("new %1").arg(i);
    db->transaction([&](Database& tx) { update.run(tx, values, {QStringLiteral("a")}); });
    EXPECT_EQ(db->queryValue("SELECT COUNT(*) FROM t WHERE label LIKE 'new %'").toInteger(), 100);  // 0, 2, ... 198
    EXPECT_EQ(db->queryValue("SELECT COUNT(*) FROM t WHERE label = 'new ' || n AND tag = 'a'").toInteger(), 100);
    // Row 199 is in the list but has tag b; row 250 has tag a but is not listed.
    EXPECT_EQ(db->queryValue("SELECT label FROM t WHERE n = 199").toText(), QStringLiteral("old"));
    EXPECT_EQ(db->queryValue("SELECT label FROM t WHERE n = 250").toText(), QStringLiteral("old"));
}

TEST_F(SqlMultiRowTest, AMisshapenCallIsRefusedBeforeAnythingRuns)
{
    const SqlMultiRow insert(QStringLiteral("INSERT INTO t (n, label, tag) "), 3);
    // Two values do not fill a row of three; the next call fills one, but passes a tail value that
    // was never declared.
    EXPECT_THROW(insert.run(*db, {qint64(1), QStringLiteral("x")}), ArgumentError);
    EXPECT_THROW(insert.run(*db, {qint64(1), QStringLiteral("x"), QStringLiteral("y")}, {qint64(2)}), ArgumentError);
    EXPECT_EQ(db->queryValue("SELECT COUNT(*) FROM t").toInteger(), 0);
    // A column count of zero is already refused by the constructor.
    EXPECT_THROW(SqlMultiRow(QStringLiteral("INSERT INTO t "), 0), ArgumentError);
}

}  // namespace
