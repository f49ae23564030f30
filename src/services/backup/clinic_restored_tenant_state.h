#pragma once

#include "storage/sql_value.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

class Database;

// What a restore does to the tenant-bound state of its working copy before the swap: every
// clinical resource moves into the live tenant namespace (rows of an accepted alias are rebound
// through the storage codec; any other namespace refuses the restore), so do the provider
// signature filing journal's rows, and the copy's patient-erasure media queue is taken out,
// checked, and written back together with the live device's queue, one row per pending deletion
// (event, path), so that deletions pending on either side survive the restore. Every failure is a FormatError with its code and aborts the
// restore before anything live changes.
class ClinicRestoredTenantState {
public:
    using Row = QMap<QString, SqlValue>;

    // Every row of patient_erasure_media_queue (none without the table).
    static QList<Row> snapshotQueue(Database& db);
    // One transaction: clinical resources rebound, filing intents checked, the provider
    // signature filing journal rebound (its intents read under the media storage keys), the
    // queue's rows taken out (deleted from the table) and returned checked.
    static QList<Row> normalize(Database& db, const QStringList& acceptedNamespaces, const QString& liveNamespace,
                                const QSet<QString>& mediaStorageKeys = {});
    // One transaction: the queue schema, then the coalesced rows of the backup, of the table
    // and of the live device written back.
    static void restoreQueue(Database& db, const QList<Row>& liveRows, const QStringList& acceptedNamespaces,
                             const QList<Row>& backupRows, const QString& liveNamespace);

    // The row check: "restore_media_queue_tenant_unaccepted", "restore_media_queue_invalid",
    // "restore_media_queue_locator_invalid"; the result carries the live namespace.
    static Row normalizedRow(const Row& row, const QStringList& acceptedNamespaces, const QString& liveNamespace);
    // Groups by (event_id, path) and merges each group (also
    // "restore_media_queue_identity_conflict", "restore_media_queue_remote_identity_conflict").
    static QList<Row> coalesce(const QList<Row>& rows, const QStringList& acceptedNamespaces,
                               const QString& liveNamespace);
    // Non-empty, unpadded, ending in "Z" and reading as an ISO 8601 UTC date and time.
    static bool isUtcTimestamp(const SqlValue& value);
    static bool isLocatorAllowed(const QString& locator, const QString& path);
};
