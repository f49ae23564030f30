#pragma once

#include "services/clinical_resources/clinical_resource_decode_result.h"
#include "services/clinical_resources/clinical_resource_projection_key.h"
#include "services/sync/sync_stored_row.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class Database;

// One decoded source row handed to a projector.
struct ClinicalResourceProjectionSource {
    SyncStoredRow row;
    ClinicalResourceDecodeResult result;  // supported
    ClinicalResourceProjectionKey key;
};

// Rebuilds one durable projection from clinical_resources inside the caller's transaction:
// runs the reset, then reads the accepted tenants' rows of the source filter page by page
// (keyset paging on tenant_namespace then id, binary order; never more than one page held),
// decodes and checks each row and hands it to the projector of its schema. Answers the SHA-256
// source digest of what it projected. Any refusal throws and leaves the transaction to roll back.
class ClinicalResourceProjectionDispatcher {
public:
    using Decode = std::function<ClinicalResourceDecodeResult(const SyncStoredRow& row)>;
    using Projector = std::function<void(Database& tx, const ClinicalResourceProjectionSource& source)>;
    using Reset = std::function<void(Database& tx)>;

    static constexpr int DefaultPageSize = 250;
    static constexpr int MaxPageSize = 500;

    // ArgumentErrors: "pageSize", "projectors", "projectionId", "sourceFilter", "tenantNamespaces".
    ClinicalResourceProjectionDispatcher(Decode decode, int pageSize, QHash<ClinicalResourceProjectionKey, Projector> projectors,
                                         Reset reset, const QSet<QString>& tenantNamespaces,
                                         QString projectionId = QStringLiteral("dental-image-gallery-v1"),
                                         int projectionVersion = 1, QString moduleFilter = QStringLiteral("dental.core"),
                                         QString schemaPrefix = QStringLiteral("dental.image_metadata."));

    // The reader-health projection of dental image metadata.
    static ClinicalResourceProjectionDispatcher readerHealth(Decode decode, int pageSize,
                                                             const QSet<QString>& tenantNamespaces);

    // Lower-case hex SHA-256 source digest.
    QString rebuild(Database& tx) const;

    int pageSize() const { return _pageSize; }
    const QString& projectionId() const { return _projectionId; }
    int projectionVersion() const { return _projectionVersion; }
    const QStringList& tenantNamespaces() const { return _tenants; }

    // The fresh reader-health row of a source (sha256 NULL, reader_version 0, state 'unknown').
    static void writeReaderHealth(Database& tx, const ClinicalResourceProjectionSource& source);

private:
    struct Cursor {
        QString tenant;
        QString id;
    };
    QList<SyncStoredRow> _readPage(Database& tx, const std::optional<Cursor>& cursor) const;
    ClinicalResourceProjectionSource _decodeSource(const SyncStoredRow& row) const;

    Decode _decode;
    int _pageSize;
    QHash<ClinicalResourceProjectionKey, Projector> _projectors;
    Reset _reset;
    QStringList _tenants;  // ascending
    QString _projectionId;
    int _projectionVersion;
    QString _moduleFilter;
    QString _schemaPrefix;
};
