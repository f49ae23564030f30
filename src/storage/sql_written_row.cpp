/*
 * Predicts the row that a write leaves behind. of() reads the table's shape once and marks it
 * usable only after the column and trigger checks pass; afterInsert and afterUpdate then share
 * row(), which places the bound values in table order and fills the gaps. Doubt at any step ends
 * in nullopt rather than a guess. The shape is a snapshot, so it must be taken again after the
 * table's columns or triggers change.
 */
#include "storage/sql_written_row.h"

#include "storage/database.h"

#include <QRegularExpression>

namespace {

// SQLite's rules for a column's affinity from its declared type, in their order.
bool has(const QString& type, const char* part) { return type.contains(QLatin1String(part), Qt::CaseInsensitive); }

// A default as table_info reports it, when it is a literal: NULL, a whole number, a quoted text.
std::optional<SqlValue> literalDefault(const SqlValue& reported)
{
    if (reported.isNull())
        return SqlValue();
    const QString text = reported.toText().trimmed();
    if (text.compare(QLatin1String("NULL"), Qt::CaseInsensitive) == 0)
        return SqlValue();
    // At most 18 digits always fit a qint64, so toLongLong cannot overflow; longer numbers, 1.5 or
    // CURRENT_TIMESTAMP end up as nullopt.
    static const QRegularExpression whole(QStringLiteral("^-?[0-9]{1,18}$"));
    if (whole.match(text).hasMatch())
        return SqlValue(text.toLongLong());
    static const QRegularExpression quoted(QStringLiteral("^'((?:[^']|'')*)'$"));
    // 'it''s' is captured without its outer quotes and becomes it's.
    if (const auto m = quoted.match(text); m.hasMatch())
        return SqlValue(m.captured(1).replace(QLatin1String("''"), QLatin1String("'")));
    return std::nullopt;
}

}  // namespace

SqlWrittenRow SqlWrittenRow::of(Database& db, const QString& table)
{
    SqlWrittenRow shape;
    const auto info = db.tableInfo(table);
    if (info.isEmpty())
        return shape;
    // Generated and hidden columns are in table_xinfo only.
    const qint64 all = db.queryValue(QStringLiteral("SELECT COUNT(*) FROM pragma_table_xinfo(?1)"), {table}).toInteger();
    // A table with 3 plain columns and 1 generated one counts 4 here against 3 in info, so it
    // stays unusable.
    if (all != info.size())
        return shape;
    int keyColumns = 0;
    for (const auto& c : info)
        keyColumns += c.primaryKeyIndex > 0 ? 1 : 0;
    QStringList names;
    for (const auto& c : info) {
        Column column;
        column.name = c.name;
        const QString& t = c.type;
        // The order decides: FLOATING POINT contains INT and so counts as integer, although FLOA
        // would match too.
        column.affinity = has(t, "INT")                                          ? Affinity::integer
                          : has(t, "CHAR") || has(t, "CLOB") || has(t, "TEXT")   ? Affinity::text
                          : has(t, "BLOB") || t.trimmed().isEmpty()              ? Affinity::blob
                          : has(t, "REAL") || has(t, "FLOA") || has(t, "DOUB")   ? Affinity::real
                                                                                 : Affinity::numeric;
        // Only a sole key column declared exactly INTEGER is taken as the row id; INT, or one part
        // of a two-column key, is not.
        column.rowIdKey = keyColumns == 1 && c.primaryKeyIndex == 1
                          && c.type.trimmed().compare(QLatin1String("INTEGER"), Qt::CaseInsensitive) == 0;
        column.defaultValue = literalDefault(c.defaultValue);
        shape._index.insert(c.name, int(shape._columns.size()));
        names.append(c.name);
        shape._columns.append(column);
    }
    // A trigger that could change what the statement stored: any BEFORE trigger on the table,
    // any trigger anywhere that updates, inserts into or deletes from it.
    const QString name = QRegularExpression::escape(table);
    // Allows a schema prefix and quotes around the name. The lookahead keeps a table named item
    // from matching UPDATE items.
    const QRegularExpression writes(QStringLiteral("\\b(?:UPDATE(?:\\s+OR\\s+\\w+)?|INTO|DELETE\\s+FROM)\\s+"
                                                   "(?:[\"`\\[]?\\w+[\"`\\]]?\\s*\\.\\s*)?[\"`\\[]?")
                                        + name + QStringLiteral("[\"`\\]]?(?![\\w$])"),
                                    QRegularExpression::CaseInsensitiveOption);
    // BEFORE anywhere after TRIGGER counts, even inside the body; a needless match only costs a
    // read back.
    const QRegularExpression before(QStringLiteral("^\\s*CREATE\\s+(?:TEMP\\w*\\s+)?TRIGGER\\s+.*?\\bBEFORE\\b"),
                                    QRegularExpression::CaseInsensitiveOption
                                        | QRegularExpression::DotMatchesEverythingOption);
    for (const auto& r : db.query(QStringLiteral("SELECT tbl_name, sql FROM sqlite_master WHERE type = 'trigger' "
                                                 "UNION ALL SELECT tbl_name, sql FROM sqlite_temp_master "
                                                 "WHERE type = 'trigger'"))) {
        const QString sql = r.at(1).toText();
        if (writes.match(sql).hasMatch())
            return shape;
        if (r.at(0).toText().compare(table, Qt::CaseInsensitive) == 0 && before.match(sql).hasMatch())
            return shape;
    }
    shape._names = QSharedPointer<const QStringList>::create(names);
    // Set last, so that every early return above leaves a shape that row() refuses.
    shape._usable = true;
    return shape;
}

std::optional<SqlValue> SqlWrittenRow::stored(Affinity affinity, const SqlValue& value)
{
    switch (value.type()) {
    case SqlValue::Type::Null:
    case SqlValue::Type::Blob:
        return value;  // no affinity converts these
    case SqlValue::Type::Integer:
        if (affinity == Affinity::text)
            return SqlValue(QString::number(value.integer()));
        if (affinity == Affinity::real)
            return std::nullopt;
        return value;
    case SqlValue::Type::Real:
        // A numeric column would turn 3.0 into the integer 3, and a text column would turn it into
        // text.
        if (affinity == Affinity::real || affinity == Affinity::blob)
            return value;
        return std::nullopt;
    case SqlValue::Type::Text:
        // An unpaired surrogate has no UTF-8 form, so such text would not read back as it was
        // bound.
        if ((affinity == Affinity::text || affinity == Affinity::blob) && value.text().isValidUtf16())
            return value;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<SqlRow> SqlWrittenRow::row(const QStringList& names, const QList<SqlValue>& values, qint64 rowId,
                                         bool omittedTakeDefaults) const
{
    if (!_usable || names.size() != values.size())
        return std::nullopt;
    QList<SqlValue> out(_columns.size());
    QList<bool> bound(_columns.size(), false);
    for (qsizetype i = 0; i < names.size(); ++i) {
        const auto it = _index.constFind(names.at(i));
        // An unknown name, a repeated one or an explicit row id key gives none. The lookup is
        // case-sensitive, so a name must be spelled as the table reports it.
        if (it == _index.cend() || bound.at(*it) || _columns.at(*it).rowIdKey)
            return std::nullopt;
        const auto v = stored(_columns.at(*it).affinity, values.at(i));
        if (!v)
            return std::nullopt;
        out[*it] = *v;
        bound[*it] = true;
    }
    // For id INTEGER PRIMARY KEY, a INTEGER and b TEXT DEFAULT 'x', inserting a = 5 with row id 7
    // gives 7, 5, x; an update naming only a gives none, since the old b is not known.
    for (qsizetype c = 0; c < _columns.size(); ++c) {
        if (bound.at(c))
            continue;
        const Column& column = _columns.at(c);
        if (column.rowIdKey) {
            out[c] = SqlValue(rowId);
            continue;
        }
        if (!omittedTakeDefaults || !column.defaultValue)
            return std::nullopt;
        // Defaults go through the same affinity: 0 on a text column becomes the text 0, and 0 on a
        // real column gives none.
        const auto v = stored(column.affinity, *column.defaultValue);
        if (!v)
            return std::nullopt;
        out[c] = *v;
    }
    return SqlRow(_names, std::move(out));
}

std::optional<SqlRow> SqlWrittenRow::afterInsert(const QStringList& names, const QList<SqlValue>& values,
                                                 qint64 rowId) const
{
    return row(names, values, rowId, true);
}

std::optional<SqlRow> SqlWrittenRow::afterUpdate(const QStringList& names, const QList<SqlValue>& values,
                                                 qint64 rowId) const
{
    return row(names, values, rowId, false);
}
