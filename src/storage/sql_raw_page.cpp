/*
 * Keeps a result as one flat row-major vector of cells beside one byte buffer. The append methods
 * add a cell at the end and, for texts and blobs, copy the bytes into the buffer; the readers find
 * a cell through the checked lookup in cell() and interpret its word by its type. Appending names
 * no row or column, so the caller must add exactly one cell per column, left to right, or later
 * cells shift.
 */
#include "storage/sql_raw_page.h"

#include "runtime/argument_error.h"

#include <bit>

// _columns is declared before _width, so it already holds the pointer when _width reads it; a null
// pointer gives width 0, and then cell() rejects any position.
SqlRawPage::SqlRawPage(QSharedPointer<const QStringList> columns)
    : _columns(std::move(columns)), _width(_columns ? int(_columns->size()) : 0)
{
}

const QStringList& SqlRawPage::columns() const
{
    static const QStringList none;
    return _columns ? *_columns : none;
}

int SqlRawPage::columnIndex(const QString& name) const
{
    return _columns ? int(_columns->indexOf(name)) : -1;
}

const SqlRawPage::Cell& SqlRawPage::cell(int row, int column) const
{
    if (row < 0 || column < 0 || column >= _width || size_t(row) * size_t(_width) + size_t(column) >= _cells.size())
        throw ArgumentError(QStringLiteral("cell"), QStringLiteral("sql_cell_out_of_range"));
    // With 3 columns, row 2, column 1 is cell 2 * 3 + 1 = 7.
    return _cells[size_t(row) * size_t(_width) + size_t(column)];
}

qint64 SqlRawPage::integer(int row, int column) const
{
    const Cell& c = cell(row, column);
    return c.type == SqlValue::Type::Integer ? c.word : 0;
}

double SqlRawPage::real(int row, int column) const
{
    const Cell& c = cell(row, column);
    return c.type == SqlValue::Type::Real ? std::bit_cast<double>(c.word) : 0.0;
}

QByteArrayView SqlRawPage::bytes(int row, int column) const
{
    const Cell& c = cell(row, column);
    if (c.type != SqlValue::Type::Text && c.type != SqlValue::Type::Blob)
        return {};
    // The view points into the shared buffer, so a later append may leave it dangling.
    return QByteArrayView(_bytes.constData() + c.word, c.size);
}

SqlValue SqlRawPage::value(int row, int column) const
{
    const Cell& c = cell(row, column);
    switch (c.type) {
    case SqlValue::Type::Integer: return SqlValue(c.word);
    case SqlValue::Type::Real: return SqlValue(std::bit_cast<double>(c.word));
    case SqlValue::Type::Text: return SqlValue(QString::fromUtf8(_bytes.constData() + c.word, c.size));
    case SqlValue::Type::Blob: return SqlValue(QByteArray(_bytes.constData() + c.word, c.size));
    case SqlValue::Type::Null: break;
    }
    return SqlValue();
}

void SqlRawPage::reserve(qsizetype rows, qsizetype bytes)
{
    _cells.reserve(size_t(rows) * size_t(_width));
    _bytes.reserve(bytes);
}

void SqlRawPage::appendNull() { _cells.push_back(Cell{}); }

void SqlRawPage::appendInteger(qint64 value) { _cells.push_back(Cell{value, 0, SqlValue::Type::Integer}); }

void SqlRawPage::appendReal(double value)
{
    _cells.push_back(Cell{std::bit_cast<qint64>(value), 0, SqlValue::Type::Real});
}

void SqlRawPage::appendText(QByteArrayView utf8) { appendBytes(SqlValue::Type::Text, utf8); }

void SqlRawPage::appendBlob(QByteArrayView bytes) { appendBytes(SqlValue::Type::Blob, bytes); }

void SqlRawPage::appendBytes(SqlValue::Type type, QByteArrayView bytes)
{
    // The offset is the buffer's size before the bytes go in: after a first text of 3 bytes, one
    // of 2 bytes gets word 3 and size 2.
    _cells.push_back(Cell{qint64(_bytes.size()), bytes.size(), type});
    _bytes.append(bytes.data(), bytes.size());
}

void SqlRawPage::append(const SqlValue& value)
{
    switch (value.type()) {
    case SqlValue::Type::Null: appendNull(); break;
    case SqlValue::Type::Integer: appendInteger(value.integer()); break;
    case SqlValue::Type::Real: appendReal(value.real()); break;
    case SqlValue::Type::Text: appendText(value.text().toUtf8()); break;
    case SqlValue::Type::Blob: appendBlob(value.blob()); break;
    }
}
