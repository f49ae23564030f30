#include "services/clinical_resources/clinical_resource_projection_rebuilder.h"

#include "runtime/state_error.h"
#include "services/clinical_resources/clinical_resource_row.h"
#include "storage/database.h"

ClinicalResourceProjectionRebuilder::ClinicalResourceProjectionRebuilder(
    Database& db, Builder builder, std::shared_ptr<const ClinicalResourceProjectionDispatcher> dispatcher,
    const Clock& clock)
    : _db(db), _builder(std::move(builder)), _dispatcher(std::move(dispatcher)), _clock(clock)
{
}

std::shared_ptr<const ClinicalResourceProjectionDispatcher> ClinicalResourceProjectionRebuilder::_dispatcherFor(
    const ClinicalResourceProjectionState& state) const
{
    if (state.projectionId != u"dental-image-gallery-v1" || state.version != 1)
        return nullptr;
    if (auto registered = _dispatchers.value(state.projectionId))
        return registered;
    return _dispatcher;
}

void ClinicalResourceProjectionRebuilder::_requireTable(const QString& table, const char* code)
{
    if (_db.queryValue(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? LIMIT 1"), {table})
            .isNull())
        throw StateError(QString::fromLatin1(code));
}

QList<SyncStoredRow> ClinicalResourceProjectionRebuilder::readCanonicalRows(Database& tx)
{
    QList<SyncStoredRow> rows;
    for (const SqlRow& row : tx.query(QStringLiteral("SELECT %1 FROM clinical_resources ORDER BY tenant_namespace "
                                                     "COLLATE BINARY ASC, id COLLATE BINARY ASC")
                                          .arg(ClinicalResourceRow::columnList())))
        rows.append(SyncStoredRow::fromSql(row));
    return rows;
}

void ClinicalResourceProjectionRebuilder::rebuild(const ClinicalResourceProjectionState& requested)
{
    const auto dispatcher = _dispatcherFor(requested);
    const bool useBuilder = !dispatcher && !_dispatcher && _dispatchers.isEmpty() && _builder;
    if (!dispatcher && !useBuilder)
        throw StateError(QStringLiteral("clinical_resource_projection_rebuilder_unavailable"));
    _requireTable(QStringLiteral("clinical_resources"), "clinical_resource_projection_source_unavailable");
    _requireTable(QStringLiteral("clinical_resource_projection_state"), "clinical_resource_projection_state_unavailable");
    ClinicalResourceProjectionState state = requested;
    state.completedAt = _clock.now();
    ClinicalResourceProjectionStateStore(_db).rebuild(state, [&](Database& tx) {
        if (dispatcher)
            dispatcher->rebuild(tx);  // the state keeps the requested source root
        else
            _builder(tx, readCanonicalRows(tx));
    });
}
