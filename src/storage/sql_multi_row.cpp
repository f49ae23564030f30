/*
 * Prepares the text of one statement for each of four chunk sizes when constructed, then serves
 * runs from those fixed texts. A run walks the flat value list once from the front, using the
 * largest size until fewer rows than that remain, then stepping down. The last size is 1, so the
 * rows are used up exactly and in order.
 */
#include "storage/sql_multi_row.h"

#include "runtime/argument_error.h"
#include "storage/database.h"

#include <algorithm>

namespace {

// SQLite's default bound on the values one statement binds.
constexpr int kMaxValues = 32'766;
constexpr int kLargestChunk = 128;

}  // namespace

SqlMultiRow::SqlMultiRow(QString head, int columns, QString tail, int tailValues)
    : _columns(columns), _tailValues(tailValues)
{
    if (columns < 1 || tailValues < 0 || columns + tailValues > kMaxValues)
        throw ArgumentError(QStringLiteral("columns"), QStringLiteral("sql_multi_row_shape_invalid"));
    // 32766 values over 40 columns allow 819 rows, clamped to 128; over 1000 columns they allow
    // 32, giving chunks of 32, 8, 2 and 1. The check above keeps the quotient at 1 or more.
    const int largest = std::clamp((kMaxValues - tailValues) / columns, 1, kLargestChunk);
    // 128, 32, 8 and 1 rows (fewer for wide rows): a page of 250 rows takes 9 statements.
    _chunks = {largest, std::max(1, largest / 4), std::max(1, largest / 16), 1};
    QString one(QLatin1Char('('));
    for (int c = 0; c < columns; ++c)
        one += c ? QStringLiteral(", ?") : QStringLiteral("?");
    one += QLatin1Char(')');
    for (std::size_t i = 0; i < _chunks.size(); ++i) {
        QString& sql = _sql[i];
        sql.reserve(head.size() + tail.size() + 8 + _chunks[i] * (one.size() + 2));
        sql += head;
        sql += QStringLiteral("VALUES ");
        for (int r = 0; r < _chunks[i]; ++r) {
            if (r)
                sql += QStringLiteral(", ");
            sql += one;
        }
        sql += tail;
    }
}

void SqlMultiRow::run(Database& db, const QList<SqlValue>& values, const QList<SqlValue>& tailValues) const
{
    if (values.size() % _columns != 0 || tailValues.size() != _tailValues)
        throw ArgumentError(QStringLiteral("values"), QStringLiteral("sql_multi_row_shape_invalid"));
    qsizetype at = 0;
    qsizetype left = values.size() / _columns;
    for (int chunk = 0; left > 0;) {
        const int rows = _chunks[std::size_t(chunk)];
        if (left < rows) {
            ++chunk;
            continue;
        }
        QList<SqlValue> args;
        args.reserve(rows * _columns + _tailValues);
        args.append(values.mid(at, qsizetype(rows) * _columns));
        // The tail's values follow the rows' because the placeholders stand in that order in the
        // text.
        args.append(tailValues);
        db.execute(_sql[std::size_t(chunk)], args);
        at += qsizetype(rows) * _columns;
        left -= rows;
    }
}
