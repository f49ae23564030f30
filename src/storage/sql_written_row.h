#pragma once

#include "storage/sql_row.h"

#include <QHash>
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <optional>

class Database;

// What `SELECT * FROM <table> WHERE rowid = ?` reads right after a plain INSERT or UPDATE of one
// row, worked out from the bound values instead of read back: each value as the column's
// affinity stores it, literal defaults for the columns an INSERT leaves out, the row id in an
// INTEGER PRIMARY KEY column. It answers only where the stored row is certain: never for a table
// with a BEFORE trigger or a trigger that writes or deletes its rows, a generated column, or a
// default that is not a literal, and never for a value that the column's affinity would convert
// other than exactly (text or a real into a numeric column, a real into a text column, text that
// is not valid UTF-16). The caller reads the row back whenever it answers none.
class SqlWrittenRow {
public:
    // Reads the table's columns, defaults and triggers (in db's transaction, when one runs).
    static SqlWrittenRow of(Database& db, const QString& table);

    // After `INSERT INTO table (names...) VALUES (values...)` that gave rowId.
    std::optional<SqlRow> afterInsert(const QStringList& names, const QList<SqlValue>& values, qint64 rowId) const;
    // After `UPDATE table SET name = value, ... WHERE rowid = rowId` naming every column but the
    // INTEGER PRIMARY KEY column.
    std::optional<SqlRow> afterUpdate(const QStringList& names, const QList<SqlValue>& values, qint64 rowId) const;

    bool usable() const noexcept { return _usable; }

private:
    enum class Affinity { integer, text, blob, real, numeric };
    struct Column {
        QString name;
        Affinity affinity = Affinity::blob;
        bool rowIdKey = false;
        std::optional<SqlValue> defaultValue;  // none: not a literal this can read
    };
    std::optional<SqlRow> row(const QStringList& names, const QList<SqlValue>& values, qint64 rowId,
                              bool omittedTakeDefaults) const;
    static std::optional<SqlValue> stored(Affinity affinity, const SqlValue& value);

    bool _usable = false;
    QList<Column> _columns;
    QHash<QString, int> _index;  // column by name
    QSharedPointer<const QStringList> _names;
};
