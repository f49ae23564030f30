#pragma once

#include "storage/sql_result.h"
#include "storage/sql_row.h"
#include "storage/sql_value.h"

#include <QList>
#include <QString>

// Statements collected to run together in one transaction (Database::batch), each with its
// bound values; the result holds one entry per statement, in order.
class SqlBatch {
public:
    struct Operation {
        QString sql;
        QList<SqlValue> args;
        bool returnsRows = false;
    };
    struct Result {
        QList<SqlRow> rows;
        SqlResult result;
    };

    void execute(const QString& sql, const QList<SqlValue>& args = {}) { _ops.append({sql, args, false}); }
    void query(const QString& sql, const QList<SqlValue>& args = {}) { _ops.append({sql, args, true}); }
    const QList<Operation>& operations() const noexcept { return _ops; }
    int size() const noexcept { return int(_ops.size()); }

private:
    QList<Operation> _ops;
};
