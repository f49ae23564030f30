#pragma once

#include "services/sync/sync_stored_row.h"
#include "storage/sql_value.h"

#include <QList>
#include <QString>
#include <QStringList>

class Database;
class Instant;

// The small SQL helpers of the patient record family: stored values to bound values, rows read
// back as stored rows, placeholder lists and device-local setting rows written inside the
// caller's transaction.
class PatientRowSql {
public:
    PatientRowSql() = delete;

    static SqlValue toSql(const SyncStoredValue& value);
    static QString placeholders(qsizetype count);
    static QList<SqlValue> textArgs(const QStringList& values);
    // SELECT * of one row by id, without "id"; empty when absent.
    static SyncStoredRow readById(Database& tx, const QString& table, qint64 id, bool keepId = false);
    static void putSetting(Database& tx, const QString& key, const QString& value);
    static void removeSetting(Database& tx, const QString& key);
    static std::optional<QString> setting(Database& tx, const QString& key);
    static QString utcText(qint64 physicalMicros);
    // A stored time (integer milliseconds, or a trimmed ISO-8601 text) in microseconds.
    static std::optional<qint64> storedTimeMicros(const SyncStoredValue& value);
};
