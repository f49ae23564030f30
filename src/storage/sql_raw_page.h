#pragma once

#include "storage/sql_value.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QSharedPointer>
#include <QStringList>

#include <vector>

// A result's rows as SQLite hands them over: each cell's type with its integer, its real or the
// place of its bytes (a text's UTF-8, a blob's bytes) in one buffer that the page's cells share.
// Reading a page makes no value of its own per cell (a page of 500 rows of 40 columns is a few
// allocations, not twenty thousand); a reader takes what it needs by row and column.
class SqlRawPage {
public:
    SqlRawPage() = default;
    explicit SqlRawPage(QSharedPointer<const QStringList> columns);

    const QStringList& columns() const;
    int columnCount() const noexcept { return _width; }
    // The first column of that name, or -1.
    int columnIndex(const QString& name) const;
    int rowCount() const noexcept { return _width > 0 ? int(_cells.size() / size_t(_width)) : 0; }
    bool isEmpty() const noexcept { return _cells.empty(); }
    // The bytes of every text and blob so far.
    qsizetype byteCount() const noexcept { return _bytes.size(); }

    SqlValue::Type type(int row, int column) const { return cell(row, column).type; }
    // The cell's integer (0 unless an integer), its real (0 unless a real), its bytes (empty
    // unless a text, as UTF-8, or a blob).
    qint64 integer(int row, int column) const;
    double real(int row, int column) const;
    QByteArrayView bytes(int row, int column) const;
    // The cell as a value of its own.
    SqlValue value(int row, int column) const;

    // Cells are appended row by row, column by column.
    void reserve(qsizetype rows, qsizetype bytes);
    void appendNull();
    void appendInteger(qint64 value);
    void appendReal(double value);
    void appendText(QByteArrayView utf8);
    void appendBlob(QByteArrayView bytes);
    void append(const SqlValue& value);

private:
    struct Cell {
        qint64 word = 0;  // the integer, the real's bits or the bytes' offset
        qsizetype size = 0;
        SqlValue::Type type = SqlValue::Type::Null;
    };
    const Cell& cell(int row, int column) const;
    void appendBytes(SqlValue::Type type, QByteArrayView bytes);

    QSharedPointer<const QStringList> _columns;
    int _width = 0;
    std::vector<Cell> _cells;
    QByteArray _bytes;
};
