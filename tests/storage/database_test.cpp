/*
 * Runs the Database layer against real SQLite files in temporary directories, from single
 * statements up to transactions, batches, schema lookups and the factory that opens handles. The
 * fixture tests begin with one empty table t, act through the handle and then read rows back, so a
 * refused or rolled-back call is judged by what it left behind as well as by its exception. A
 * transaction occupies the connection's worker thread until its body ends, so a body must not wait
 * for another thread's statement to finish. The factory tests build their own directory and
 * factory, because they check which callbacks an open runs and which handle it returns.
 */
#include "storage_test_support.h"

#include "runtime/argument_error.h"
#include "runtime/state_error.h"
#include "storage/database_closed.h"
#include "storage/database_worker.h"
#include "storage/sql_error.h"
#include "storage/sql_raw_page.h"

#include "support/thrown_message.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

using namespace storage_test;

// Member order matters: members are destroyed in reverse, so this handle is released first, then
// the factory, and the directory is removed last.
class DatabaseLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = factory.open(dir.filePath("layer.db"), plain());
        // Column v has no declared type, so SQLite applies no affinity and stores each value with
        // the type it was bound with. The round-trip test depends on this.
        db->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
    }
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
};

TEST_F(DatabaseLayer, ValuesRoundTripWithTheirTypes)
{
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
    // would come back as ...992. The last two entries are a null QString and a null QByteArray,
    // which must be stored as empty text and empty blob, not as NULL.
    const QList<SqlValue> values = {SqlValue(), SqlValue(qint64(9007199254740993LL)), SqlValue(-0.5), SqlValue(QStringLiteral("नमस्ते 'quoted' \"x\"")),
                                    SqlValue(QByteArray("\0\x01\xff", 3)), SqlValue(QString()), SqlValue(QByteArray())};
    for (const auto& v : values)
        db->execute("INSERT INTO t(v) VALUES (?1)", {v});
    // The ids grow in insertion order, so rows[i] belongs to values[i]. The kind column reports
    // what SQLite really stored, which tells an empty text or blob apart from NULL.
    const auto rows = db->query("SELECT v, typeof(v) AS kind FROM t ORDER BY id");
    ASSERT_EQ(rows.size(), values.size());
    EXPECT_TRUE(rows[0].value("v").isNull());
    EXPECT_EQ(rows[1].value("v").integer(), 9007199254740993LL);
    EXPECT_EQ(rows[2].value("v").real(), -0.5);
    EXPECT_EQ(rows[3].value("v").text(), values[3].text());
    EXPECT_EQ(rows[4].value("v").blob(), QByteArray("\0\x01\xff", 3));
    EXPECT_EQ(rows[5].value("kind").text(), "text");
    EXPECT_EQ(rows[6].value("kind").text(), "blob");
    // Row accessors do not convert: asking an integer cell for text throws, as does naming a
    // column the query did not return.
    EXPECT_THROW(rows[1].value("v").text(), ArgumentError);
    EXPECT_THROW(rows[1].value("missing"), ArgumentError);

    // The same rows read as one page of raw cells: every cell of every row the same value, the
    // texts' bytes their UTF-8 (an empty text stays a text, an empty blob a blob).
    const SqlRawPage page = db->queryRaw("SELECT v, typeof(v) AS kind FROM t WHERE id > ?1 ORDER BY id", {qint64(0)});
    EXPECT_EQ(page.columns(), (QStringList{"v", "kind"}));
    EXPECT_EQ(page.columnIndex("kind"), 1);
    // Looking up an unknown column by index answers -1 here, where value() on a row throws.
    EXPECT_EQ(page.columnIndex("missing"), -1);
    ASSERT_EQ(page.rowCount(), rows.size());
    for (int r = 0; r < page.rowCount(); ++r)
        for (int c = 0; c < 2; ++c) {
            EXPECT_EQ(page.value(r, c), rows[r].at(c)) << r << "/" << c;
            EXPECT_EQ(page.type(r, c), rows[r].at(c).type()) << r << "/" << c;
        }
    EXPECT_EQ(page.integer(1, 0), 9007199254740993LL);
    EXPECT_EQ(page.real(2, 0), -0.5);
    EXPECT_EQ(page.bytes(3, 0), values[3].text().toUtf8());
    EXPECT_EQ(page.bytes(4, 0), QByteArrayView("\0\x01\xff", 3));
    EXPECT_TRUE(page.bytes(1, 0).isEmpty());  // an integer has no bytes
    EXPECT_EQ(page.integer(3, 0), 0);         // nor a text an integer
    // Row and column indexes start at 0, so rowCount() and 2 are each the first index past the
    // end.
    EXPECT_THROW(page.value(page.rowCount(), 0), ArgumentError);
    EXPECT_THROW(page.value(0, 2), ArgumentError);
    // A page of no rows still names its columns; a failing statement throws as a query does.
    const SqlRawPage none = db->queryRaw("SELECT v, id FROM t WHERE id < 0");
    EXPECT_TRUE(none.isEmpty());
    EXPECT_EQ(none.columnIndex("id"), 1);
    EXPECT_THROW(db->queryRaw("SELECT * FROM nowhere"), SqlError);
    // Read ahead on the worker, the same page; its failure comes with the answer.
    std::future<SqlRawPage> ahead = db->queryRawAhead("SELECT v, typeof(v) AS kind FROM t WHERE id > ?1 ORDER BY id",
                                                      {qint64(0)}, 4);
    // Queued before the first answer is collected, so the failure of this statement must not
    // disturb the page ahead of it. The error stays in the future until get() rethrows it.
    std::future<SqlRawPage> failing = db->queryRawAhead("SELECT * FROM nowhere");
    const SqlRawPage again = ahead.get();
    ASSERT_EQ(again.rowCount(), page.rowCount());
    for (int r = 0; r < page.rowCount(); ++r)
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ(again.value(r, c), page.value(r, c)) << r << "/" << c;
    EXPECT_THROW(failing.get(), SqlError);
    // SQLite would read an unbound parameter as NULL; the layer refuses the call instead when the
    // number of values does not match.
    EXPECT_THROW(db->queryRaw("SELECT ?1", {}), ArgumentError);
}

TEST_F(DatabaseLayer, BoundValuesOnlyAndOneStatementACall)
{
    // An outside value never becomes SQL: it is data, quotes and all.
    db->execute("INSERT INTO t(v) VALUES (?1)", {"x'); DROP TABLE t; --"});
    EXPECT_TRUE(db->tableExists("t"));
    EXPECT_THROW(db->execute("INSERT INTO t(v) VALUES (?1)", {}), ArgumentError);
    // Too many values are refused just like too few.
    EXPECT_THROW(db->execute("INSERT INTO t(v) VALUES (?1)", {1, 2}), ArgumentError);
    // The text after the first semicolon is a second statement, so the whole call is refused and
    // neither part takes effect.
    EXPECT_THROW(db->execute("INSERT INTO t(v) VALUES (1); DROP TABLE t"), ArgumentError);
    try {
        db->execute("INSERT INTO nowhere VALUES (1)");
        FAIL();
    } catch (const SqlError& e) {
        EXPECT_EQ(QString(e.what()), "no such table: nowhere");
    }
    const auto r = db->execute("INSERT INTO t(v) VALUES (?1)", {5});
    EXPECT_EQ(r.changes, 1);
    // Two rows match: the quoted string from the start and the 5 just inserted. A higher count
    // would mean that one of the refused inserts had left a row behind.
    EXPECT_EQ(db->execute("UPDATE t SET v = v").changes, 2);
    EXPECT_EQ(db->queryValue("SELECT v FROM t WHERE id = ?1", {r.lastInsertRowId}).integer(), 5);
}

TEST_F(DatabaseLayer, TransactionCommitsOrRollsBackAndRethrows)
{
    // The body's return value becomes the result of transaction(). The count is taken before the
    // commit and already includes both inserts.
    const int n = db->transaction([](Database& tx) {
        tx.execute("INSERT INTO t(v) VALUES ('a')");
        tx.execute("INSERT INTO t(v) VALUES ('b')");
        return int(tx.queryValue("SELECT count(*) FROM t").integer());
    });
    EXPECT_EQ(n, 2);
    // The first insert succeeds and the second fails, so the error must undo 'c' as well before it
    // reaches the caller. The count below therefore stays at 2.
    EXPECT_THROW(db->transaction([](Database& tx) {
        tx.execute("INSERT INTO t(v) VALUES ('c')");
        tx.execute("INSERT INTO nowhere VALUES (1)");
    }),
                 SqlError);
    EXPECT_EQ(db->queryValue("SELECT count(*) FROM t").integer(), 2);
    EXPECT_FALSE(db->inTransaction());
}

TEST_F(DatabaseLayer, NestedTransactionIsASavepoint)
{
    db->transaction([](Database& tx) {
        tx.execute("INSERT INTO t(v) VALUES ('outer')");
        // The inner failure rolls back to the savepoint only. EXPECT_THROW catches the exception
        // inside the outer body, so the outer transaction carries on and commits 'outer' and
        // 'kept'.
        EXPECT_THROW(tx.transaction([](Database& inner) {
            inner.execute("INSERT INTO t(v) VALUES ('inner')");
            throw StateError("inner_failed");
        }),
                     StateError);
        tx.savepoint([](Database& inner) { inner.execute("INSERT INTO t(v) VALUES ('kept')"); });
        EXPECT_TRUE(tx.inTransaction());
    });
    const auto rows = db->query("SELECT v FROM t ORDER BY id");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].at(0).text(), "outer");
    EXPECT_EQ(rows[1].at(0).text(), "kept");
}

// Calls from the body run inline on the worker; a call from another thread waits for the commit.
TEST_F(DatabaseLayer, OtherThreadsWaitWhileATransactionHoldsTheConnection)
{
    // Set just before the other thread's insert, not after it: that insert cannot return until the
    // transaction ends, so waiting for its completion inside the body would deadlock.
    std::atomic<bool> posted{false};
    std::thread other;
    db->transaction([&](Database& tx) {
        EXPECT_TRUE(tx.worker().isWorkerThread());
        other = std::thread([&] {
            EXPECT_FALSE(db->worker().isWorkerThread());
            posted = true;
            db->execute("INSERT INTO t(v) VALUES ('other thread')");
        });
        while (!posted)
            std::this_thread::yield();
        // The flag only shows that the thread is about to call. The pause gives its insert time to
        // arrive while the transaction still holds the connection.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        tx.execute("INSERT INTO t(v) VALUES ('transaction')");
    });
    // Joined only after the commit, for the same reason. The ids then show the order: the
    // transaction's row first, although the other insert was asked for earlier.
    other.join();
    const auto rows = db->query("SELECT v FROM t ORDER BY id");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].at(0).text(), "transaction");
    EXPECT_EQ(rows[1].at(0).text(), "other thread");
}

// A foreground operation's hold is counted while it lives, nested holds too; waiting for
// background work lets go of every hold of the waiting thread (and only of its own) and takes
// them again afterwards.
TEST_F(DatabaseLayer, ForegroundHoldsAreCountedAndLetGoWhileWaiting)
{
    DatabaseWorker& worker = db->worker();
    EXPECT_EQ(worker.foregroundHolds(), 0);
    {
        DatabaseWorker::ForegroundHold outer(worker);
        DatabaseWorker::ForegroundHold inner(worker);
        EXPECT_EQ(worker.foregroundHolds(), 2);
        // The first promise makes sure the other thread's hold exists before it is counted; the
        // second keeps that hold alive until the checks are over.
        std::promise<void> taken, done;
        std::thread other([&] {
            DatabaseWorker::ForegroundHold theirs(worker);
            taken.set_value();
            done.get_future().wait();
        });
        taken.get_future().wait();
        EXPECT_EQ(worker.foregroundHolds(), 3);
        {
            // Of three holds, the two of this thread are let go, which leaves the other thread's
            // one.
            DatabaseWorker::ForegroundHold::Released waiting;
            EXPECT_EQ(worker.foregroundHolds(), 1);
            {
                DatabaseWorker::ForegroundHold::Released again;  // nothing more to let go
                EXPECT_EQ(worker.foregroundHolds(), 1);
            }
            // The inner Released let nothing go, so its end must give nothing back; the count goes
            // from 1 to 3 only when the outer one ends.
            EXPECT_EQ(worker.foregroundHolds(), 1);
        }
        EXPECT_EQ(worker.foregroundHolds(), 3);
        done.set_value();
        other.join();
        EXPECT_EQ(worker.foregroundHolds(), 2);
    }
    EXPECT_EQ(worker.foregroundHolds(), 0);
    // Without a hold there is nothing to release, and the count must not fall below zero.
    DatabaseWorker::ForegroundHold::Released nothingHeld;
    EXPECT_EQ(worker.foregroundHolds(), 0);
}

TEST_F(DatabaseLayer, BatchRunsInOneTransaction)
{
    SqlBatch ok;
    ok.execute("INSERT INTO t(v) VALUES (?1)", {1});
    ok.execute("INSERT INTO t(v) VALUES (?1)", {2});
    ok.query("SELECT sum(v) FROM t");
    // There is one result per statement, in the order they were added. The query sees the batch's
    // own inserts, so the sum is 1 + 2 = 3.
    const auto results = db->batch(ok);
    ASSERT_EQ(results.size(), 3);
    EXPECT_EQ(results[1].result.changes, 1);
    EXPECT_EQ(results[2].rows.first().at(0).integer(), 3);

    // The valid insert of 3 comes before the failing statement and must be undone with it, which
    // leaves the two rows of the first batch.
    SqlBatch failing;
    failing.execute("INSERT INTO t(v) VALUES (?1)", {3});
    failing.execute("INSERT INTO nowhere VALUES (1)");
    EXPECT_THROW(db->batch(failing), SqlError);
    EXPECT_EQ(db->queryValue("SELECT count(*) FROM t").integer(), 2);
}

TEST_F(DatabaseLayer, SchemaHelpers)
{
    // A doubled quote inside a quoted identifier stands for one, so the table is called odd "name.
    // The helpers take and return this bare name, without SQL quoting.
    db->execute("CREATE TABLE \"odd \"\"name\"(a TEXT NOT NULL DEFAULT 'x', b INTEGER, PRIMARY KEY(b))");
    db->execute("CREATE INDEX t_v ON t(v)");
    EXPECT_EQ(db->tableNames(), QStringList({"odd \"name", "t"}));
    EXPECT_TRUE(db->objectExists("index", "t_v"));
    EXPECT_FALSE(db->tableExists("t_v"));
    const auto info = db->tableInfo("odd \"name");
    ASSERT_EQ(info.size(), 2);
    EXPECT_EQ(info[0].name, "a");
    EXPECT_TRUE(info[0].notNull);
    // The default is reported as its SQL expression, so the quotes belong to the text.
    EXPECT_EQ(info[0].defaultValue.text(), "'x'");
    // The key position counts from 1, following SQLite's table_info, where 0 marks a column
    // outside the primary key.
    EXPECT_EQ(info[1].primaryKeyIndex, 1);
    db->setUserVersion(39);
    EXPECT_EQ(db->userVersion(), 39);
}

TEST(DatabaseFactoryOpen, VersionCallbacksAndSingleInstance)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QString path = dir.filePath("v.db");
    QStringList calls;
    // Each callback appends to the shared calls list, so comparing that list checks both which
    // callbacks ran and their order.
    auto options = [&](int version) {
        DatabaseOpenOptions o;
        o.key = SecureBuffer(QByteArrayView(rawKeyPragma()));
        o.version = version;
        o.onConfigure = [&](Database&) { calls << "configure"; };
        o.onCreate = [&](Database& db, int v) {
            EXPECT_TRUE(db.inTransaction());
            db.execute("CREATE TABLE a(x)");
            calls << QStringLiteral("create %1").arg(v);
        };
        o.onUpgrade = [&](Database&, int from, int to) { calls << QStringLiteral("upgrade %1 %2").arg(from).arg(to); };
        o.onOpen = [&](Database&) { calls << "open"; };
        return o;
    };
    auto first = factory.open(path, options(38));
    EXPECT_EQ(calls, QStringList({"configure", "create 38", "open"}));
    EXPECT_EQ(factory.open(path, options(38)).get(), first.get());  // the same handle
    // The handle must be closed before the next open: while it is open, the same path gives back
    // this very handle.
    first->close();
    // A statement on the closed handle is refused as its own type, which readers holding an older
    // handle recognise.
    EXPECT_EQ(thrownWhat<DatabaseClosed>([&] { first->execute("SELECT 1"); }), "database_closed");
    calls.clear();
    // The file carries version 38 from the first open, so asking for 39 runs the upgrade and not
    // the create. The callback only records the call; the new version number is written by the
    // open itself.
    auto second = factory.open(path, options(39));
    EXPECT_EQ(calls, QStringList({"configure", "upgrade 38 39", "open"}));
    EXPECT_EQ(second->userVersion(), 39);

    // A failing create leaves nothing half made: the version stays and the handle is closed.
    DatabaseOpenOptions bad = options(1);
    // Replaces the recording callback with one that creates a table and then throws, so there is
    // real work for the open to undo.
    bad.onCreate = [](Database& db, int) {
        db.execute("CREATE TABLE b(x)");
        throw StateError("create_failed");
    };
    EXPECT_THROW(factory.open(dir.filePath("bad.db"), std::move(bad)), StateError);
    auto reopened = factory.open(dir.filePath("bad.db"), keyed(rawKeyPragma()));
    EXPECT_EQ(reopened->userVersion(), 0);
    EXPECT_FALSE(reopened->tableExists("b"));
}

TEST(DatabaseFactoryOpen, ReadOnlyAndSharedFactory)
{
    QTemporaryDir dir;
    auto factory = std::make_shared<DatabaseFactory>();
    // The shared factory is global to the process, so it is cleared first; the check for the
    // missing factory then does not depend on earlier tests.
    DatabaseFactory::installShared(nullptr);
    EXPECT_THROW(DatabaseFactory::shared(), StateError);
    DatabaseFactory::installShared(factory);
    EXPECT_EQ(DatabaseFactory::shared(), factory);
    const QString path = dir.filePath("drugs.db");
    {
        auto db = DatabaseFactory::shared()->open(path, plain());
        db->execute("CREATE TABLE drugs(name)");
    }
    DatabaseOpenOptions ro = plain();
    // The writing handle went out of scope above, so this open does not meet a handle on the same
    // path that can still write.
    ro.readOnly = true;
    auto db = factory->open(path, std::move(ro));
    EXPECT_THROW(db->execute("INSERT INTO drugs VALUES ('x')"), SqlError);
    EXPECT_EQ(readFile(path).left(15), QByteArray("SQLite format 3"));
    DatabaseFactory::installShared(nullptr);
}

// A table's presence as SQLite itself resolves names: virtual tables count, views, indexes and
// temporary tables do not; what a rolled-back transaction or savepoint created is gone, and what
// another connection created or dropped is seen at once.
TEST_F(DatabaseLayer, TableExistsFollowsTheSchemaThroughRollbacksAndOtherConnections)
{
    // Several statements need executeScript, since execute takes only one. The fts5 table brings
    // its own backing tables, such as words_data, and AUTOINCREMENT makes SQLite create
    // sqlite_sequence; both are expected to count as tables.
    db->executeScript("CREATE VIRTUAL TABLE words USING fts5(w); CREATE VIEW tv AS SELECT v FROM t; "
                      "CREATE INDEX t_by_v ON t(v); CREATE TEMP TABLE scratch(x); "
                      "CREATE TABLE counted(id INTEGER PRIMARY KEY AUTOINCREMENT)");
    // T matches t because SQLite compares table names without regard to ASCII case. An empty name
    // is simply not found.
    const struct {
        const char* name;
        bool exists;
    } cases[] = {{"t", true},          {"T", true},        {"words", true},        {"words_data", true},
                 {"tv", false},        {"t_by_v", false},  {"scratch", false},     {"nowhere", false},
                 {"sqlite_sequence", true}, {"sqlite_master", false}, {"", false}};
    for (const auto& c : cases)
        EXPECT_EQ(db->tableExists(QString::fromUtf8(c.name)), c.exists) << c.name;

    // The table is visible inside its own transaction and gone after the rollback, so an answer
    // remembered from inside would be wrong afterwards.
    EXPECT_THROW(db->transaction([](Database& tx) {
        tx.execute("CREATE TABLE undone(a)");
        EXPECT_TRUE(tx.tableExists("undone"));
        throw StateError("stop");
    }),
                 StateError);
    EXPECT_FALSE(db->tableExists("undone"));
    db->transaction([](Database& tx) {
        EXPECT_THROW(tx.savepoint([](Database& sp) {
            sp.execute("CREATE TABLE inner_undone(a)");
            throw StateError("stop");
        }),
                     StateError);
        // Asked while the outer transaction is still open: rolling back the savepoint alone must
        // already hide the table.
        EXPECT_FALSE(tx.tableExists("inner_undone"));
        tx.execute("CREATE TABLE kept(a)");
    });
    EXPECT_TRUE(db->tableExists("kept"));

    auto other = factory.open(dir.filePath("layer.db"), plain());
    other->execute("CREATE TABLE from_other(a)");
    other->execute("DROP TABLE kept");
    EXPECT_TRUE(db->tableExists("from_other"));
    EXPECT_FALSE(db->tableExists("kept"));
    db->transaction([&](Database& tx) {
        // other may change the schema only between this connection's transactions
        EXPECT_TRUE(tx.tableExists("from_other"));
    });
}
