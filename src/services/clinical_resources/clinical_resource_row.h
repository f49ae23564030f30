#pragma once

#include "services/sync/sync_stored_row.h"
#include "storage/sql_row.h"

#include <QList>
#include <QStringList>

class SqlValue;

// The stored form of a clinical resource: one row of table clinical_resources, read and
// written as a SyncStoredRow keyed by column name (a present NULL column holds null; a value
// SQLite returned as a blob stays a blob, which every reader refuses as a mistyped column).
class ClinicalResourceRow {
public:
    // The 23 columns in table order.
    static const QStringList& columns();
    // "id, tenant_namespace, ..." for SELECT and INSERT texts.
    static const QString& columnList();
    // The values of the 23 columns in table order (absent columns as NULL), for an INSERT.
    static QList<SqlValue> sqlValues(const SyncStoredRow& row);
    // The text of a column, or nullptr when it is absent, NULL or not text.
    static const QString* text(const SyncStoredRow& row, const QString& column);
};
