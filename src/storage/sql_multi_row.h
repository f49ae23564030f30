#pragma once

#include "storage/sql_value.h"

#include <QList>
#include <QString>
#include <array>

class Database;

// One statement of the form "<head>VALUES (?, ...), (?, ...)<tail>" run over many rows, several
// rows at a time: a multi-row INSERT, or an UPDATE ... FROM (VALUES ...). The rows go in chunks
// of a few fixed sizes, largest first, so that the connection's statement cache keeps one
// prepared statement per size whatever the number of rows, and the rows keep their order. Values
// the tail binds (after every row's values) are passed with each run.
class SqlMultiRow {
public:
    SqlMultiRow(QString head, int columns, QString tail = QString(), int tailValues = 0);

    int columns() const noexcept { return _columns; }
    // values: row after row, columns() values each (ArgumentError otherwise). Runs nothing for
    // no rows. Inside a transaction the statements run in it; outside, each is its own.
    void run(Database& db, const QList<SqlValue>& values, const QList<SqlValue>& tailValues = {}) const;

private:
    int _columns;
    int _tailValues;
    std::array<int, 4> _chunks{};
    std::array<QString, 4> _sql;  // the statement of each chunk size
};
