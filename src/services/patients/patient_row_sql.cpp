#include "services/patients/patient_row_sql.h"

#include "runtime/instant.h"
#include "runtime/json_writer.h"
#include "runtime/text_utils.h"
#include "storage/database.h"
#include "utils/clinic_date_utils.h"
#include "utils/clinic_date_time.h"

SqlValue PatientRowSql::toSql(const SyncStoredValue& value)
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

QString PatientRowSql::placeholders(qsizetype count)
{
    QString out;
    for (qsizetype i = 0; i < count; ++i)
        out += i ? QStringLiteral(", ?") : QStringLiteral("?");
    return out;
}

QList<SqlValue> PatientRowSql::textArgs(const QStringList& values)
{
    QList<SqlValue> out;
    out.reserve(values.size());
    for (const auto& v : values)
        out.append(v);
    return out;
}

SyncStoredRow PatientRowSql::readById(Database& tx, const QString& table, qint64 id, bool keepId)
{
    const auto rows = tx.query(QStringLiteral("SELECT * FROM ") + table + QStringLiteral(" WHERE id = ?"), {id});
    if (rows.isEmpty())
        return {};
    SyncStoredRow row = SyncStoredRow::fromSql(rows.first());
    if (!keepId)
        row.remove(QStringLiteral("id"));
    return row;
}

void PatientRowSql::putSetting(Database& tx, const QString& key, const QString& value)
{
    tx.execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES (?, ?)"), {key, value});
}

void PatientRowSql::removeSetting(Database& tx, const QString& key)
{
    tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?"), {key});
}

std::optional<QString> PatientRowSql::setting(Database& tx, const QString& key)
{
    const SqlValue v = tx.queryValue(QStringLiteral("SELECT value FROM device_settings WHERE key = ?"), {key});
    if (v.isNull())
        return std::nullopt;
    return v.toText();
}

QString PatientRowSql::utcText(qint64 physicalMicros)
{
    return Instant::fromMicros(physicalMicros).toIsoString();
}

std::optional<qint64> PatientRowSql::storedTimeMicros(const SyncStoredValue& value)
{
    if (value.isBlob() || value.isNull())
        return std::nullopt;
    const JsonValue& j = value.json();
    if (j.isInteger())
        return qint64(j.toInteger()) * 1000;
    if (!j.isString())
        return std::nullopt;
    const QString text = j.toString();
    if (text.isEmpty() || TextUtils::trim(text) != text)
        return std::nullopt;
    const auto parsed = ClinicDateUtils::parseIso8601(text);
    if (!parsed)
        return std::nullopt;
    return parsed->instant().micros();
}
