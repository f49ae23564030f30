#pragma once

#include "runtime/clock.h"
#include "services/clinical_resources/clinical_resource_projection_dispatcher.h"
#include "services/clinical_resources/clinical_resource_projection_state.h"

#include <QHash>
#include <QList>
#include <functional>
#include <memory>
#include <optional>

class Database;

// Rebuilds one projection in one transaction and records its state row. The durable
// projection "dental-image-gallery-v1" (version 1) goes through its dispatcher page by page;
// without a dispatcher, the builder is given all canonical rows at once.
class ClinicalResourceProjectionRebuilder {
public:
    using Builder = std::function<void(Database& tx, const QList<SyncStoredRow>& rows)>;

    ClinicalResourceProjectionRebuilder(Database& db, Builder builder = {},
                                        std::shared_ptr<const ClinicalResourceProjectionDispatcher> dispatcher = {},
                                        const Clock& clock = Clock::system());

    // ClinicalResourceProjectionUnavailable "clinical_resource_projection_rebuilder_unavailable",
    // "clinical_resource_projection_source_unavailable", "clinical_resource_projection_state_unavailable",
    // or what the projection work threw (everything rolled back).
    void rebuild(const ClinicalResourceProjectionState& requested);

    // After a restore: rebuilds, in one transaction, every projection whose state row the
    // restored database carries, keeping each id, version and source root and renewing its
    // completion time. Nothing to do without resources and states; an older key/value state
    // table is emptied when there are no resources. ClinicalResourceProjectionUnavailable
    // "clinical_resource_projection_rebuilder_unavailable", "_state_unavailable",
    // "_source_unavailable", "_state_schema_invalid"; ClinicalResourceProjectionInvalid
    // "_state_invalid", "_state_missing" and those of the state store's read.
    void rebuildRestored();

    // Every clinical_resources row (23 columns) ordered by tenant_namespace then id, binary.
    static QList<SyncStoredRow> readCanonicalRows(Database& tx);

private:
    std::shared_ptr<const ClinicalResourceProjectionDispatcher> _dispatcherFor(
        const ClinicalResourceProjectionState& state) const;
    void _requireTable(const QString& table, const char* code);
    bool _tableExists(const QString& table);
    void _buildInTransaction(Database& tx, const ClinicalResourceProjectionState& state) const;

    Database& _db;
    Builder _builder;
    std::shared_ptr<const ClinicalResourceProjectionDispatcher> _dispatcher;
    QHash<QString, std::shared_ptr<const ClinicalResourceProjectionDispatcher>> _dispatchers;  // empty here
    const Clock& _clock;
};
