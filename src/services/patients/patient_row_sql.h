#pragma once

#include "services/sync/sync_row_sql.h"
#include "services/sync/sync_stored_row.h"
#include "storage/sql_value.h"

#include <QList>
#include <QString>
#include <QStringList>

class Database;
class Instant;

// The small SQL helpers of the patient record family: stored values to bound values, rows read
// back as stored rows, placeholder lists and device-local setting rows written inside the
// caller's transaction (the generic ones are the sync core's `SyncRowSql`, under the names the
// family has always used).
class PatientRowSql {
public:
    PatientRowSql() = delete;

    static SqlValue toSql(const SyncStoredValue& value) { return SyncRowSql::toSql(value); }
    static QString placeholders(qsizetype count) { return SyncRowSql::placeholders(count); }
    static QList<SqlValue> textArgs(const QStringList& values) { return SyncRowSql::textArgs(values); }
    // SELECT * of one row by id, without "id"; empty when absent.
    static SyncStoredRow readById(Database& tx, const QString& table, qint64 id, bool keepId = false);
    static void putSetting(Database& tx, const QString& key, const QString& value)
    {
        SyncRowSql::putSetting(tx, key, value);
    }
    static void removeSetting(Database& tx, const QString& key) { SyncRowSql::removeSetting(tx, key); }
    static std::optional<QString> setting(Database& tx, const QString& key) { return SyncRowSql::setting(tx, key); }
    static QString utcText(qint64 physicalMicros);
    // The values trimmed, without empties and repeats, in their first order (a day's queue names
    // the same patient many times).
    static QStringList distinctTrimmed(const QStringList& values);
    // A stored time (integer milliseconds, or a trimmed ISO-8601 text) in microseconds.
    static std::optional<qint64> storedTimeMicros(const SyncStoredValue& value);
};
