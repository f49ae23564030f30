/*
 * Runs SQL on one SQLite connection, handing the public calls to the database worker as jobs. A
 * statement call checks that the connection is open, leases a statement from a bounded cache or
 * prepares a new one, binds the values, steps it to the end and copies the rows out before the
 * lease ends. Scripts bypass the cache and prepare their statements one by one. Transactions share
 * a depth counter that decides between BEGIN and a savepoint, and schema lookups are built on the
 * same query path.
 */
#include "storage/database.h"
#include "storage/database_closed.h"

#include "runtime/argument_error.h"
#include "runtime/secure_buffer.h"
#include "runtime/state_error.h"
#include "storage/cipher_vfs.h"
#include "storage/database_worker.h"
#include "storage/sql_error.h"
#include "storage/sql_raw_page.h"

#include <sqlite3.h>

#include <QHash>

#include <algorithm>
#include <cstring>
#include <optional>

// A prepared statement kept for reuse, with the tick of its last use.
struct DatabaseCachedStatement {
    sqlite3_stmt* stmt = nullptr;
    quint64 lastUse = 0;
};
struct DatabaseStatementCache {
    QHash<QString, DatabaseCachedStatement> entries;
    // Goes up by one at each use of a kept statement, so the smallest lastUse marks the one unused
    // for longest.
    quint64 tick = 0;
};

struct Database::Impl {
    sqlite3* db = nullptr;
    DatabaseStatementCache cache;
    // How many transaction bodies are running; above zero, the next one becomes a savepoint.
    int depth = 0;
    // Counts up and is not reset, so nested savepoints get different names.
    int savepoints = 0;
};

namespace {

constexpr int kCacheLimit = 128;
constexpr qsizetype kReservedBytesAtMost = 4 << 20;

// Call it before another SQLite call on this connection can replace the error it reads. The mask
// leaves the primary code: 517 (SQLITE_BUSY_SNAPSHOT) becomes 5 (SQLITE_BUSY).
[[noreturn]] void fail(sqlite3* db, int rc)
{
    throw SqlError(rc & 0xff, db ? sqlite3_extended_errcode(db) : rc,
                   QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

bool isPragma(const char* sql)
{
    while (*sql == ' ' || *sql == '\t' || *sql == '\n' || *sql == '\r')
        ++sql;
    return sqlite3_strnicmp(sql, "PRAGMA", 6) == 0;
}

// Parameters count from 1, so args[0] goes to ?1. SQLite reports the highest parameter number, not
// the number of uses: a statement using ?1 twice takes one value, and one with ?1 and ?3 takes
// three.
void bindAll(sqlite3* db, sqlite3_stmt* stmt, const QList<SqlValue>& args)
{
    if (sqlite3_bind_parameter_count(stmt) != args.size())
        throw ArgumentError(QStringLiteral("args"), QStringLiteral("sql_argument_count_mismatch"));
    for (int i = 0; i < args.size(); ++i) {
        const SqlValue& v = args[i];
        int rc = SQLITE_OK;
        switch (v.type()) {
        case SqlValue::Type::Null: rc = sqlite3_bind_null(stmt, i + 1); break;
        case SqlValue::Type::Integer: rc = sqlite3_bind_int64(stmt, i + 1, v.integer()); break;
        case SqlValue::Type::Real: rc = sqlite3_bind_double(stmt, i + 1, v.real()); break;
        case SqlValue::Type::Text: {
            const QByteArray utf8 = v.text().toUtf8();
            // SQLITE_TRANSIENT makes SQLite copy the bytes now; utf8 is gone at the end of this
            // case, long before the statement is stepped.
            rc = sqlite3_bind_text(stmt, i + 1, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
            break;
        }
        case SqlValue::Type::Blob:
            rc = sqlite3_bind_blob(stmt, i + 1, v.blob().constData(), int(v.blob().size()), SQLITE_TRANSIENT);
            break;
        }
        if (rc != SQLITE_OK)
            fail(db, rc);
    }
}

SqlValue columnValue(sqlite3_stmt* stmt, int i)
{
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return SqlValue(qint64(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT: return SqlValue(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
        // The text is fetched before its length: the fetch may convert the value to UTF-8, and the
        // byte count must be that of the converted form.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        return SqlValue(QString::fromUtf8(p, sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        // SQLite gives a null pointer for a blob of no bytes; the empty literal keeps the result
        // an empty array, distinct from a null one.
        return SqlValue(QByteArray(p ? p : "", sqlite3_column_bytes(stmt, i)));
    }
    default: return SqlValue();
    }
}

// Steps a bound statement to its end, collecting rows when asked.
void stepAll(sqlite3* db, sqlite3_stmt* stmt, QList<SqlRow>* rows, const std::function<void(const SqlRow&)>* onRow)
{
    QSharedPointer<const QStringList> columns;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        // Even when nobody wants the rows, the statement is stepped on to its end, so that its
        // work is completed.
        if (!rows && !onRow)
            continue;
        const int n = sqlite3_column_count(stmt);
        // The names are read once, at the first row, and the one list is shared by all rows of the
        // result.
        if (!columns) {
            QStringList names;
            for (int i = 0; i < n; ++i)
                names.append(QString::fromUtf8(sqlite3_column_name(stmt, i)));
            columns = QSharedPointer<const QStringList>::create(std::move(names));
        }
        QList<SqlValue> values;
        values.reserve(n);
        for (int i = 0; i < n; ++i)
            values.append(columnValue(stmt, i));
        SqlRow row(columns, std::move(values));
        // The callback comes first, because the row is moved from when it is appended.
        if (onRow)
            (*onRow)(row);
        if (rows)
            rows->append(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        // The reset repeats the error of the failed step on the connection, so fail() still finds
        // its code and message.
        sqlite3_reset(stmt);
        fail(db, rc);
    }
}

// Steps a bound statement to its end, its cells copied as they stand into one page.
SqlRawPage stepRaw(sqlite3* db, sqlite3_stmt* stmt, qsizetype expectedRows)
{
    // The names are taken before the first step, so a result without rows still carries its
    // columns.
    const int n = sqlite3_column_count(stmt);
    QStringList names;
    for (int i = 0; i < n; ++i)
        names.append(QString::fromUtf8(sqlite3_column_name(stmt, i)));
    SqlRawPage page(QSharedPointer<const QStringList>::create(std::move(names)));
    int rc;
    // At the second row the page holds just the first, which gives the size to multiply. With a
    // byteCount() of 200 and 1000 rows expected, 200000 bytes are reserved; with 50000 the product
    // of 50000000 is cut to 4194304.
    qsizetype rows = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        // Room for the rows expected, at the first row's size, made once (the bytes at most a few
        // megabytes ahead: a first row of long texts says little about the rest).
        if (rows++ == 1 && expectedRows > 1)
            page.reserve(expectedRows, std::min<qsizetype>(page.byteCount() * expectedRows, kReservedBytesAtMost));
        // Each column appends exactly one cell, a null included, so every row takes n cells.
        for (int i = 0; i < n; ++i) {
            switch (sqlite3_column_type(stmt, i)) {
            case SQLITE_INTEGER: page.appendInteger(qint64(sqlite3_column_int64(stmt, i))); break;
            case SQLITE_FLOAT: page.appendReal(sqlite3_column_double(stmt, i)); break;
            case SQLITE_TEXT: {
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                page.appendText(QByteArrayView(p, sqlite3_column_bytes(stmt, i)));
                break;
            }
            case SQLITE_BLOB: {
                const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
                // An empty blob comes as a null pointer and is passed on with length 0.
                page.appendBlob(QByteArrayView(p, p ? sqlite3_column_bytes(stmt, i) : 0));
                break;
            }
            default: page.appendNull(); break;
            }
        }
    }
    if (rc != SQLITE_DONE) {
        sqlite3_reset(stmt);
        fail(db, rc);
    }
    return page;
}

}  // namespace

Database::Database(std::shared_ptr<DatabaseWorker> worker, QString path)
    : _worker(std::move(worker)), _path(std::move(path)), _impl(std::make_unique<Impl>())
{
}

Database::~Database()
{
    // close() can throw, and an exception leaving a destructor would end the program.
    try {
        close();
    } catch (...) {
    }
}

sqlite3* Database::handle() const noexcept { return _impl->db; }

// From here on close() is what closes this handle; until then the object counts as closed.
void Database::adopt(sqlite3* handle) { _impl->db = handle; }

bool Database::isOpen() const
{
    return _worker->run([this] { return _impl->db != nullptr; });
}

// A second call finds no connection and does nothing, so the destructor may follow an explicit
// close.
void Database::close()
{
    _worker->run([this] {
        if (!_impl->db)
            return;
        // The kept statements go first: sqlite3_close_v2 leaves a connection alive, its files
        // open, for as long as a statement of it remains.
        for (const DatabaseCachedStatement& s : std::as_const(_impl->cache.entries))
            sqlite3_finalize(s.stmt);
        _impl->cache.entries.clear();
        // The page cipher's keys are wiped as the layer closes the files.
        sqlite3_close_v2(_impl->db);
        _impl->db = nullptr;
        _impl->depth = 0;
    });
}

namespace {
// Called inside the worker's job, where close() clears the handle too, rather than on the asking
// thread before the job is handed over.
sqlite3* requireOpen(sqlite3* db)
{
    if (!db)
        throw DatabaseClosed();
    return db;
}

// Gives a statement back at the end of the scope, also when binding or stepping throws. A kept one
// is reset and loses its bound values, so the next user finds it idle and empty; one that is not
// kept is finalized.
struct StatementLease {
    sqlite3_stmt* stmt = nullptr;
    bool cached = false;
    ~StatementLease()
    {
        if (!stmt)
            return;
        if (cached) {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        } else {
            sqlite3_finalize(stmt);
        }
    }
};

// Makes room for one more statement: the least recently used one that is not running goes.
// False when every kept statement is running (nested queries), and then nothing is kept.
bool evictOne(DatabaseStatementCache& cache)
{
    // Running statements are passed over because an outer query still steps them. With last uses
    // 7, 3 (running) and 5, the one with 5 goes.
    auto victim = cache.entries.end();
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it)
        if (!sqlite3_stmt_busy(it->stmt) && (victim == cache.entries.end() || it->lastUse < victim->lastUse))
            victim = it;
    if (victim == cache.entries.end())
        return false;
    sqlite3_finalize(victim->stmt);
    cache.entries.erase(victim);
    return true;
}

// Fills the lease in one of three ways: with the idle kept statement for this text, with a new one
// that enters the cache, or with a new one that lives as long as the lease. The text itself is the
// key, so a difference in spacing makes another entry.
void prepare(sqlite3* db, DatabaseStatementCache& cache, const QString& sql, StatementLease& lease)
{
    auto it = cache.entries.find(sql);
    if (it != cache.entries.end() && !sqlite3_stmt_busy(it->stmt)) {
        it->lastUse = ++cache.tick;
        lease.stmt = it->stmt;
        lease.cached = true;
        return;
    }
    // The text is kept but its statement is running, as when a callback repeats the outer query.
    // The second statement stays out of the cache: inserting it would overwrite the entry and lose
    // the pointer to the running one.
    const bool known = it != cache.entries.end();
    QByteArray utf8 = sql.toUtf8();
    const bool pragma = isPragma(utf8.constData());
    const char* tail = nullptr;
    sqlite3_stmt* stmt = nullptr;
    // The length counts the terminating zero, which lets SQLite read the text in place instead of
    // copying it.
    int rc = sqlite3_prepare_v3(db, utf8.constData(), int(utf8.size()) + 1, SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    // A PRAGMA may carry a key (it is answered while being prepared): no copy of it stays here.
    auto wipeIfPragma = [&] {
        if (pragma)
            SecureBuffer::wipe(utf8);
    };
    if (rc != SQLITE_OK) {
        wipeIfPragma();
        fail(db, rc);
    }
    // SQLite reports success without a statement for text that is empty or holds nothing but
    // comments.
    if (!stmt)
        throw ArgumentError(QStringLiteral("sql"), QStringLiteral("sql_statement_empty"));
    // White space and semicolons may follow the statement, so "SELECT 1; ;" passes, while "SELECT
    // 1; SELECT 2" throws, as does a comment after the semicolon. tail points into utf8, so the
    // wipe has to wait until this scan is over.
    for (; tail && *tail; ++tail)
        if (!QChar::isSpace(uchar(*tail)) && *tail != ';') {
            sqlite3_finalize(stmt);
            wipeIfPragma();
            throw ArgumentError(QStringLiteral("sql"), QStringLiteral("sql_single_statement_required"));
        }
    lease.stmt = stmt;
    wipeIfPragma();
    // PRAGMA statements are not kept: a key pragma must not stay behind in the cache. The cache
    // keeps the most recently used statements, so one-time statements (the schema installers at
    // open) do not crowd out the ones a long write repeats.
    if (!pragma && !known && (cache.entries.size() < kCacheLimit || evictOne(cache))) {
        // The lease is marked as cached after the insert succeeds, so that either the lease or the
        // cache finalizes the statement, not both.
        cache.entries.insert(sql, DatabaseCachedStatement{stmt, ++cache.tick});
        lease.cached = true;
    }
}
}  // namespace

SqlResult Database::execute(const QString& sql, const QList<SqlValue>& args)
{
    return _worker->run([&] {
        sqlite3* db = requireOpen(_impl->db);
        StatementLease lease;
        prepare(db, _impl->cache, sql, lease);
        bindAll(db, lease.stmt, args);
        stepAll(db, lease.stmt, nullptr, nullptr);
        if (isPragma(sqlite3_sql(lease.stmt)))
            CipherVfs::applyNewFileLayouts(db);
        // SQLite's change count covers the latest INSERT, UPDATE or DELETE; after another kind of
        // statement it still shows the earlier figure.
        return SqlResult{sqlite3_changes(db), qint64(sqlite3_last_insert_rowid(db))};
    });
}

QList<SqlRow> Database::query(const QString& sql, const QList<SqlValue>& args)
{
    return _worker->run([&] {
        sqlite3* db = requireOpen(_impl->db);
        StatementLease lease;
        prepare(db, _impl->cache, sql, lease);
        bindAll(db, lease.stmt, args);
        QList<SqlRow> rows;
        stepAll(db, lease.stmt, &rows, nullptr);
        if (isPragma(sqlite3_sql(lease.stmt)))
            CipherVfs::applyNewFileLayouts(db);
        // The rows hold copies of their cells, so they outlive the statement that the lease gives
        // back here.
        return rows;
    });
}

// Does not go through the worker itself and so must already run there; queryRaw and queryRawAhead
// both hand it over as a job.
SqlRawPage Database::queryRawHere(const QString& sql, const QList<SqlValue>& args, qsizetype expectedRows)
{
    sqlite3* db = requireOpen(_impl->db);
    StatementLease lease;
    prepare(db, _impl->cache, sql, lease);
    bindAll(db, lease.stmt, args);
    SqlRawPage page = stepRaw(db, lease.stmt, expectedRows);
    if (isPragma(sqlite3_sql(lease.stmt)))
        CipherVfs::applyNewFileLayouts(db);
    return page;
}

SqlRawPage Database::queryRaw(const QString& sql, const QList<SqlValue>& args, qsizetype expectedRows)
{
    return _worker->run([&] { return queryRawHere(sql, args, expectedRows); });
}

std::future<SqlRawPage> Database::queryRawAhead(const QString& sql, const QList<SqlValue>& args, qsizetype expectedRows)
{
    // Captured by value, as the caller's text and arguments may be gone when the job runs;
    // queryRaw can use references because it waits.
    return _worker->submit([this, sql, args, expectedRows] { return queryRawHere(sql, args, expectedRows); });
}

SqlValue Database::queryValue(const QString& sql, const QList<SqlValue>& args)
{
    // All rows are collected before the first is picked, so the SQL should keep its own result
    // short.
    const auto rows = query(sql, args);
    return rows.isEmpty() || rows.first().size() == 0 ? SqlValue() : rows.first().at(0);
}

void Database::executeScript(const QString& sql) { runScript(sql, {}); }

// Each statement is prepared after the one before it has run, so it can use a table just created.
// There is no transaction around the script: when a statement fails, the earlier ones stand unless
// the caller opened one.
void Database::runScript(const QString& sql, const std::function<void(const SqlRow&)>& onRow)
{
    _worker->run([&] {
        sqlite3* db = requireOpen(_impl->db);
        QByteArray utf8 = sql.toUtf8();
        struct Wipe {
            QByteArray& bytes;
            ~Wipe() { SecureBuffer::wipe(bytes); }  // a script may carry a key
        } wipe{utf8};
        // next and tail walk through this buffer, so it must stay unchanged until the loop ends.
        const char* next = utf8.constData();
        while (next && *next) {
            sqlite3_stmt* stmt = nullptr;
            const char* tail = nullptr;
            int rc = sqlite3_prepare_v2(db, next, -1, &stmt, &tail);
            if (rc != SQLITE_OK)
                fail(db, rc);
            next = tail;
            if (!stmt)
                continue;  // white space or a comment
            // Left unmarked as cached, so the statement is finalized at the end of each round,
            // also when stepping throws.
            StatementLease lease;
            lease.stmt = stmt;
            // An empty function is passed as null, since calling it would throw; the rows are then
            // not even built.
            stepAll(db, stmt, nullptr, onRow ? &onRow : nullptr);
            if (isPragma(sqlite3_sql(stmt)))
                CipherVfs::applyNewFileLayouts(db);
        }
    });
}

bool Database::inTransaction() const
{
    // Asks SQLite rather than the depth counter, so a BEGIN sent as plain SQL counts too. A closed
    // database answers false.
    return _worker->run([this] { return _impl->db && !sqlite3_get_autocommit(_impl->db); });
}

void Database::runInTransaction(const std::function<void()>& body, bool savepoint)
{
    _worker->run([&] {
        sqlite3* db = requireOpen(_impl->db);
        auto plain = [db](const char* sql) {
            int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
            if (rc != SQLITE_OK)
                fail(db, rc);
        };
        // A transaction within another raises the depth from 1 to 2 and gets a savepoint. A
        // savepoint asked for at depth 0 opens a transaction by itself, and its RELEASE commits.
        if (_impl->depth > 0 || savepoint) {
            const QByteArray name = "hv_sp_" + QByteArray::number(++_impl->savepoints);
            // Runs before the depth is raised, so a failure here leaves the counter as it was.
            plain(("SAVEPOINT " + name).constData());
            ++_impl->depth;
            try {
                body();
            } catch (...) {
                --_impl->depth;
                // ROLLBACK TO undoes the changes but leaves the savepoint open; the RELEASE takes
                // it away. Their results are not checked, so the caller gets the body's own
                // exception.
                sqlite3_exec(db, ("ROLLBACK TO " + name).constData(), nullptr, nullptr, nullptr);
                sqlite3_exec(db, ("RELEASE " + name).constData(), nullptr, nullptr, nullptr);
                throw;
            }
            --_impl->depth;
            plain(("RELEASE " + name).constData());
            return;
        }
        // Takes the write lock at the start, so a competing writer shows up here and not halfway
        // through the body.
        plain("BEGIN IMMEDIATE");
        _impl->depth = 1;
        try {
            body();
            // Inside the try, because a commit can fail too, for instance on a deferred foreign
            // key, and then leaves the transaction open to be rolled back below.
            plain("COMMIT");
        } catch (...) {
            _impl->depth = 0;
            // After some errors, such as a full disk, SQLite may already have rolled back by
            // itself, and there is no transaction left to end.
            if (!sqlite3_get_autocommit(db))
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        _impl->depth = 0;
    });
}

QList<SqlBatch::Result> Database::batch(const SqlBatch& batch)
{
    // The operations run in order in one transaction: results match them by position, and a
    // failure undoes them all and throws instead of returning a partial list.
    return transaction([&](Database& db) {
        QList<SqlBatch::Result> results;
        for (const auto& op : batch.operations()) {
            SqlBatch::Result r;
            if (op.returnsRows)
                r.rows = db.query(op.sql, op.args);
            else
                r.result = db.execute(op.sql, op.args);
            results.append(std::move(r));
        }
        return results;
    });
}

void Database::rekey(QByteArrayView keyText)
{
    _worker->run([&] {
        sqlite3* db = requireOpen(_impl->db);
        QString error;
        const int rc = CipherVfs::rekey(db, "main", keyText, &error);
        // Code and message come from the cipher layer's call, not from the connection's last
        // error, which is why fail() is not used.
        if (rc != SQLITE_OK)
            throw SqlError(rc & 0xff, rc, error);
    });
}

int Database::userVersion() { return int(queryValue(QStringLiteral("PRAGMA user_version")).toInteger()); }

void Database::setUserVersion(int version)
{
    // PRAGMA takes no bound values; the number is formatted here, never taken as text.
    execute(QStringLiteral("PRAGMA user_version = %1").arg(version));
}

QList<SqlColumnInfo> Database::tableInfo(const QString& table, const QString& schema)
{
    QList<SqlColumnInfo> out;
    for (const auto& row : query(QStringLiteral("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1, ?2)"),
                                 {table, schema})) {
        SqlColumnInfo c;
        c.cid = int(row.at(0).toInteger());
        c.name = row.at(1).toText();
        c.type = row.at(2).toText();
        c.notNull = row.at(3).toInteger() != 0;
        c.defaultValue = row.at(4);
        // 0 for a column outside the primary key, otherwise its place in it from 1: PRIMARY KEY
        // (a, b) gives a 1 and b 2.
        c.primaryKeyIndex = int(row.at(5).toInteger());
        out.append(std::move(c));
    }
    return out;
}

bool Database::tableExists(const QString& name) { return objectExists(QStringLiteral("table"), name); }

bool Database::objectExists(const QString& type, const QString& name)
{
    // A table of the main schema is looked up in the connection's parsed schema, which SQLite
    // keeps current (also across rollbacks): no statement over sqlite_master, whose scan costs a
    // loop that asks per row. SQLite's own schema tables, and any failure to read the schema,
    // take the query, which reports the failure.
    if (type == QLatin1String("table") && !name.startsWith(QLatin1String("sqlite_"), Qt::CaseInsensitive)) {
        // A statement on the main schema first: it checks the file's schema cookie and reloads
        // the parsed schema when another connection changed it since this one last looked.
        query(QStringLiteral("SELECT 1 FROM sqlite_master LIMIT 0"));
        const QByteArray utf8 = name.toUtf8();
        // Three answers: true and false are final, while no value sends the question on to the
        // query below.
        const std::optional<bool> known = _worker->run([&]() -> std::optional<bool> {
            sqlite3* db = requireOpen(_impl->db);
            // Without a column name the call asks just whether the table exists.
            const int rc = sqlite3_table_column_metadata(db, "main", utf8.constData(), nullptr, nullptr, nullptr, nullptr,
                                                         nullptr, nullptr);
            if (rc == SQLITE_OK)
                return true;
            // SQLITE_ERROR is a general code, so the message decides; the 20 characters are the
            // whole phrase, and the name after it is not compared. A view gets this answer as
            // well.
            if (rc == SQLITE_ERROR && std::strncmp(sqlite3_errmsg(db), "no such table column", 20) == 0)
                return false;
            return std::nullopt;
        });
        if (known)
            return *known;
    }
    return !query(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2"), {type, name}).isEmpty();
}

QStringList Database::tableNames()
{
    // In LIKE an underscore matches any character, so it is escaped; otherwise a table called
    // sqliteXdata would be left out too.
    QStringList out;
    for (const auto& row : query(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name")))
        out.append(row.at(0).toText());
    return out;
}
