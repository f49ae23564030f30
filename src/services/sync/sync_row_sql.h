#pragma once

#include "services/sync/sync_stored_row.h"
#include "storage/sql_value.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

class Database;

// The small SQL helpers every writer of stored rows shares: stored values to bound values,
// placeholder lists, and device-local setting rows read and written inside the caller's
// transaction.
class SyncRowSql {
public:
    SyncRowSql() = delete;

    static SqlValue toSql(const SyncStoredValue& value);
    static QString placeholders(qsizetype count);
    static QList<SqlValue> textArgs(const QStringList& values);
    static void putSetting(Database& tx, const QString& key, const QString& value);
    static void removeSetting(Database& tx, const QString& key);
    static std::optional<QString> setting(Database& tx, const QString& key);
};
