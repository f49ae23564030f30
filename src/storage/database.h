#pragma once

#include "storage/sql_batch.h"
#include "storage/sql_column_info.h"
#include "storage/sql_result.h"
#include "storage/sql_row.h"
#include "storage/sql_value.h"

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <future>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

class DatabaseWorker;
class SqlRawPage;
struct sqlite3;

// One SQLite connection, owned by the database worker. Every call runs there (a caller on
// another thread waits for its result); SQL text is fixed by the caller and every outside value
// is bound. Failures throw SqlError with SQLite's message.
//
// transaction() runs its body in BEGIN IMMEDIATE ... COMMIT; calls made inside the body run
// inline in that transaction, a nested transaction() becomes a savepoint, and an exception
// rolls back (to the savepoint) and is rethrown.
class Database {
public:
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const QString& path() const noexcept { return _path; }
    bool isOpen() const;
    void close();

    SqlResult execute(const QString& sql, const QList<SqlValue>& args = {});
    QList<SqlRow> query(const QString& sql, const QList<SqlValue>& args = {});
    // The same rows as one page of cells as SQLite holds them (texts as UTF-8), for readers of
    // many rows that need no value of their own per cell.
    SqlRawPage queryRaw(const QString& sql, const QList<SqlValue>& args = {}, qsizetype expectedRows = 0);
    // queryRaw handed to the worker while the caller goes on (the statement and values are
    // copied); the caller keeps this database alive and waits for the future before it goes.
    std::future<SqlRawPage> queryRawAhead(const QString& sql, const QList<SqlValue>& args = {},
                                          qsizetype expectedRows = 0);
    // The first column of the first row, or null.
    SqlValue queryValue(const QString& sql, const QList<SqlValue>& args = {});
    // Several statements without bound values (schema scripts).
    void executeScript(const QString& sql);
    // Runs the statements of a script one after another, handing each result row to onRow.
    void runScript(const QString& sql, const std::function<void(const SqlRow&)>& onRow);

    template <class F>
    auto transaction(F&& body) { return runBody(std::forward<F>(body), false); }
    // A savepoint: inside a transaction it nests; outside one it is a transaction of its own.
    template <class F>
    auto savepoint(F&& body) { return runBody(std::forward<F>(body), true); }
    bool inTransaction() const;

    QList<SqlBatch::Result> batch(const SqlBatch& batch);

    // PRAGMA rekey of the main file (from plaintext too), with the key text (a passphrase or
    // x'...') handed to the page-encryption layer directly rather than through SQL text.
    // Fails with SqlError; the file is then unchanged.
    void rekey(QByteArrayView keyText);

    int userVersion();
    void setUserVersion(int version);
    QList<SqlColumnInfo> tableInfo(const QString& table, const QString& schema = QStringLiteral("main"));
    // A table (a virtual one too, not a view) of the main schema, its name matched as SQLite
    // matches names in SQL (without regard to ASCII case); answered from the connection's
    // parsed schema without a statement.
    bool tableExists(const QString& name);
    // An entry of the main schema's sqlite_master of that type and exactly that name ("table"
    // as tableExists).
    bool objectExists(const QString& type, const QString& name);
    QStringList tableNames();  // tables of the main schema, SQLite's own left out, by name

    // For the storage layer's own tools and tests: the connection, on the worker only.
    sqlite3* handle() const noexcept;
    DatabaseWorker& worker() const noexcept { return *_worker; }

private:
    friend class DatabaseFactory;
    struct Impl;
    Database(std::shared_ptr<DatabaseWorker> worker, QString path);
    void adopt(sqlite3* handle);
    SqlRawPage queryRawHere(const QString& sql, const QList<SqlValue>& args, qsizetype expectedRows);

    template <class F>
    auto runBody(F&& body, bool savepoint)
    {
        using R = std::invoke_result_t<F, Database&>;
        if constexpr (std::is_void_v<R>) {
            runInTransaction([&] { body(*this); }, savepoint);
        } else {
            std::optional<R> out;
            runInTransaction([&] { out.emplace(body(*this)); }, savepoint);
            return std::move(*out);
        }
    }
    void runInTransaction(const std::function<void()>& body, bool savepoint);

    std::shared_ptr<DatabaseWorker> _worker;
    QString _path;
    std::unique_ptr<Impl> _impl;
};
