/*
 * Turns stored values and lists into bound SQL arguments and keeps single device settings by key,
 * all on the handle the caller passes in.
 */
#include "services/sync/sync_row_sql.h"

#include "runtime/json_writer.h"
#include "storage/database.h"

// A blob is taken first, before the JSON side is read. Arrays and objects have no SQL type of
// their own and are bound as their JSON text.
SqlValue SyncRowSql::toSql(const SyncStoredValue& value)
{
    if (const QByteArray* blob = value.blobPtr())
        return SqlValue(*blob);
    const JsonValue& j = value.json();
    switch (j.type()) {
    case JsonValue::Type::Null: return SqlValue();
    case JsonValue::Type::Bool: return SqlValue(j.toBool());
    case JsonValue::Type::Integer: return SqlValue(qint64(j.toInteger()));
    case JsonValue::Type::Real: return SqlValue(j.toReal());
    case JsonValue::Type::String: return SqlValue(j.toString());
    default: return SqlValue(QString::fromUtf8(JsonWriter::write(j)));
    }
}

// A count of 3 gives "?, ?, ?"; zero gives an empty string.
QString SyncRowSql::placeholders(qsizetype count)
{
    QString out;
    for (qsizetype i = 0; i < count; ++i)
        out += i ? QStringLiteral(", ?") : QStringLiteral("?");
    return out;
}

QList<SqlValue> SyncRowSql::textArgs(const QStringList& values)
{
    QList<SqlValue> out;
    out.reserve(values.size());
    for (const auto& v : values)
        out.append(v);
    return out;
}

void SyncRowSql::putSetting(Database& tx, const QString& key, const QString& value)
{
    tx.execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES (?, ?)"), {key, value});
}

void SyncRowSql::removeSetting(Database& tx, const QString& key)
{
    tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?"), {key});
}

// A NULL value reads as no setting, while a stored empty text comes back as a present, empty
// string.
std::optional<QString> SyncRowSql::setting(Database& tx, const QString& key)
{
    const SqlValue v = tx.queryValue(QStringLiteral("SELECT value FROM device_settings WHERE key = ?"), {key});
    if (v.isNull())
        return std::nullopt;
    return v.toText();
}
