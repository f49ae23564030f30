/*
 * Looks up a row's values by position or by column name, throwing ArgumentError when there is no
 * such column.
 */
#include "storage/sql_row.h"

#include "runtime/argument_error.h"

const QStringList& SqlRow::columns() const
{
    // Static because the method returns a reference, which a row without column names must also be
    // able to give.
    static const QStringList none;
    return _columns ? *_columns : none;
}

const SqlValue& SqlRow::at(int index) const
{
    if (index < 0 || index >= _values.size())
        throw ArgumentError(QStringLiteral("index"), QStringLiteral("sql_row_column_missing"));
    return _values[index];
}

const SqlValue& SqlRow::value(const QString& column) const
{
    const qsizetype i = columns().indexOf(column);
    if (i < 0)
        throw ArgumentError(QStringLiteral("column"), QStringLiteral("sql_row_column_missing"), column);
    return _values[i];
}

bool SqlRow::contains(const QString& column) const { return columns().contains(column); }
