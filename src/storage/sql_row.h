#pragma once

#include "storage/sql_value.h"

#include <QList>
#include <QSharedPointer>
#include <QStringList>

// One result row: the statement's column names (shared by every row of a result) and values.
class SqlRow {
public:
    SqlRow() = default;
    SqlRow(QSharedPointer<const QStringList> columns, QList<SqlValue> values)
        : _columns(std::move(columns)), _values(std::move(values)) {}

    int size() const noexcept { return int(_values.size()); }
    const QStringList& columns() const;
    const QList<SqlValue>& values() const noexcept { return _values; }
    const SqlValue& at(int index) const;
    // The first column of that name; ArgumentError when the row has none.
    const SqlValue& value(const QString& column) const;
    bool contains(const QString& column) const;

private:
    QSharedPointer<const QStringList> _columns;
    QList<SqlValue> _values;
};
