/*
 * Reads single rows back as stored rows and brings text lists and stored times to one comparable
 * form. Times of either stored kind end up as microseconds, which is what lets a deletion be
 * ordered against a row's last change.
 */
#include "services/patients/patient_row_sql.h"

#include "runtime/instant.h"
#include "runtime/json_writer.h"
#include "runtime/text_utils.h"
#include "storage/database.h"
#include "utils/clinic_date_utils.h"
#include "utils/clinic_date_time.h"

#include <QSet>

SyncStoredRow PatientRowSql::readById(Database& tx, const QString& table, qint64 id, bool keepId)
{
    const auto rows = tx.query(QStringLiteral("SELECT * FROM ") + table + QStringLiteral(" WHERE id = ?"), {id});
    if (rows.isEmpty())
        return {};
    SyncStoredRow row = SyncStoredRow::fromSql(rows.first());
    // The local id is dropped by default; callers that need it pass keepId.
    if (!keepId)
        row.remove(QStringLiteral("id"));
    return row;
}

QStringList PatientRowSql::distinctTrimmed(const QStringList& values)
{
    QStringList out;
    QSet<QString> seen;
    seen.reserve(values.size());
    for (const QString& raw : values) {
        const QString value = TextUtils::trim(raw);
        if (!value.isEmpty() && !seen.contains(value)) {
            seen.insert(value);
            out.append(value);
        }
    }
    return out;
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
    // Integers are milliseconds: 1,700 becomes 1,700,000 µs.
    if (j.isInteger())
        return qint64(j.toInteger()) * 1000;
    if (!j.isString())
        return std::nullopt;
    const QString text = j.toString();
    // Padded text is refused, not trimmed, so a caller that accepts padding must trim first, as
    // deletePatient does for tombstones.
    if (text.isEmpty() || TextUtils::trim(text) != text)
        return std::nullopt;
    const auto parsed = ClinicDateUtils::parseIso8601(text);
    if (!parsed)
        return std::nullopt;
    return parsed->instant().micros();
}
