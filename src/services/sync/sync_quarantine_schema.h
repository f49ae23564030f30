#pragma once

#include <QString>
#include <cstdint>
#include <optional>

class Database;

// The sync_quarantine table (every sync item refused on apply or withdrawn from upload), the
// deterministic ids of its rows, and the one-time rebuild of a table of an earlier shape into
// the current one, each old row carried over under a newly derived id.
class SyncQuarantineSchema {
public:
    SyncQuarantineSchema() = delete;

    // SHA-256 hex of "tessaro-sync-quarantine-v1|tenant|transport|source|<revision token>|index|hash".
    static QString syncQuarantineIdFor(std::int64_t elementIndex, const QString& payloadHash,
                                       const QString& tenantNamespace, const QString& sourceRef,
                                       const std::optional<QString>& sourceRevision, const QString& transport);
    // SHA-256 hex of "tessaro-sync-drive-file-quarantine-v1|tenant|source|revision".
    static QString syncDriveFileQuarantineIdFor(const QString& tenantNamespace, const QString& sourceRef,
                                                const QString& sourceRevision);
    // "0:" for none, else "1:<UTF-8 byte count>:<text>".
    static QString syncSourceRevisionToken(const std::optional<QString>& revision);

    // Creates the table in its current shape (the caller has made sure it is absent).
    static void createTable(Database& db);
    // Creates, keeps or rebuilds the table. The ids of rebuilt rows are derived under the given
    // tenant namespace, else under the clinic's tenant namespace setting; when neither exists
    // and the old table holds rows it is kept as it is (and rebuilt by a later install that
    // knows the tenant), so a database whose quarantine predates the tenant still opens.
    static void installOrRebuild(Database& db, const std::optional<QString>& tenantNamespace);
    // Whether the stored table has the current shape (fourteen columns, quarantine_id the
    // NOT NULL key, transport and status NOT NULL).
    static bool isCurrentShape(Database& db);
};
