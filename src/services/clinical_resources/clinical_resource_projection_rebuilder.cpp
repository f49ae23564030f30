/*
 * Rebuilds projections from clinical_resources and records a state row for each, either for one
 * requested state or for all states found after a restore. Both entry points check the tables and
 * the means to build before they open a transaction. They then meet in _buildInTransaction, which
 * picks the dispatcher or the builder. Projection data and state rows therefore commit or roll
 * back together.
 */
#include "services/clinical_resources/clinical_resource_projection_rebuilder.h"

#include "services/clinical_resources/clinical_resource_projection_invalid.h"
#include "services/clinical_resources/clinical_resource_projection_unavailable.h"
#include "services/clinical_resources/clinical_resource_row.h"
#include "storage/database.h"

#include <QSet>

// The database and the clock are held by reference and must outlive this object. An empty builder
// and a null dispatcher are both accepted; the lack shows only when a rebuild is asked for.
ClinicalResourceProjectionRebuilder::ClinicalResourceProjectionRebuilder(
    Database& db, Builder builder, std::shared_ptr<const ClinicalResourceProjectionDispatcher> dispatcher,
    const Clock& clock)
    : _db(db), _builder(std::move(builder)), _dispatcher(std::move(dispatcher)), _clock(clock)
{
}

std::shared_ptr<const ClinicalResourceProjectionDispatcher> ClinicalResourceProjectionRebuilder::_dispatcherFor(
    const ClinicalResourceProjectionState& state) const
{
    // Any other id or version gets null even when a dispatcher is held: version 2 of the gallery
    // projection is refused.
    if (state.projectionId != u"dental-image-gallery-v1" || state.version != 1)
        return nullptr;
    // An entry registered for the id wins; a missing key gives a null pointer, so the lookup falls
    // back to the single dispatcher, which may be null too.
    if (auto registered = _dispatchers.value(state.projectionId))
        return registered;
    return _dispatcher;
}

bool ClinicalResourceProjectionRebuilder::_tableExists(const QString& table)
{
    // The selected constant is never null, so a null result means no such table. A view of that
    // name does not count.
    return !_db.queryValue(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? LIMIT 1"), {table})
                .isNull();
}

void ClinicalResourceProjectionRebuilder::_requireTable(const QString& table, const char* code)
{
    if (!_tableExists(table))
        throw ClinicalResourceProjectionUnavailable(code);
}

QList<SyncStoredRow> ClinicalResourceProjectionRebuilder::readCanonicalRows(Database& tx)
{
    // Loads the whole table for all tenants into memory, unlike the dispatcher's paging.
    QList<SyncStoredRow> rows;
    for (const SqlRow& row : tx.query(QStringLiteral("SELECT %1 FROM clinical_resources ORDER BY tenant_namespace "
                                                     "COLLATE BINARY ASC, id COLLATE BINARY ASC")
                                          .arg(ClinicalResourceRow::columnList())))
        rows.append(SyncStoredRow::fromSql(row));
    return rows;
}

void ClinicalResourceProjectionRebuilder::rebuild(const ClinicalResourceProjectionState& requested)
{
    // Refused at once only with neither a dispatcher for the state nor a builder. A rebuilder
    // that holds a dispatcher and a builder still refuses another projection, from its build
    // step inside the transaction (the builder serves only a rebuilder without dispatchers).
    if (!_dispatcherFor(requested) && !_builder)
        throw ClinicalResourceProjectionUnavailable("clinical_resource_projection_rebuilder_unavailable");
    _requireTable(QStringLiteral("clinical_resources"), "clinical_resource_projection_source_unavailable");
    _requireTable(QStringLiteral("clinical_resource_projection_state"), "clinical_resource_projection_state_unavailable");
    ClinicalResourceProjectionState state = requested;
    // Only the completion time is replaced; id, version and source root are recorded as requested.
    state.completedAt = _clock.now();
    ClinicalResourceProjectionStateStore(_db).rebuild(state, [&](Database& tx) { _buildInTransaction(tx, requested); });
}

void ClinicalResourceProjectionRebuilder::_buildInTransaction(Database& tx, const ClinicalResourceProjectionState& state) const
{
    if (const auto dispatcher = _dispatcherFor(state)) {
        dispatcher->rebuild(tx);  // the state keeps its recorded source root, not this digest
        return;
    }
    // The rows are read through tx, so the builder sees the state of the transaction it writes in.
    if (!_dispatcher && _dispatchers.isEmpty() && _builder) {
        _builder(tx, readCanonicalRows(tx));
        return;
    }
    throw ClinicalResourceProjectionUnavailable("clinical_resource_projection_rebuilder_unavailable");
}

void ClinicalResourceProjectionRebuilder::rebuildRestored()
{
    const QString stateTable = QStringLiteral("clinical_resource_projection_state");
    const bool hasSource = _tableExists(QStringLiteral("clinical_resources"));
    // The table check comes first because selecting from a missing table would fail.
    const bool hasResources
        = hasSource && !_db.queryValue(QStringLiteral("SELECT id FROM clinical_resources LIMIT 1")).isNull();
    const bool hasRebuilder = _builder || _dispatcher || !_dispatchers.isEmpty();
    // Never returns, so the code after each call is not reached. Without any rebuilder, the code
    // passed in gives way to the rebuilder one.
    const auto unavailable = [&](const char* otherwise) {
        throw ClinicalResourceProjectionUnavailable(hasRebuilder ? otherwise
                                                                 : "clinical_resource_projection_rebuilder_unavailable");
    };
    if (!_tableExists(stateTable)) {
        if (!hasResources)
            return;
        unavailable("clinical_resource_projection_state_unavailable");
    }
    // The column names decide which layout the table has: the current one, the key/value one, or
    // neither.
    QSet<QString> columns;
    for (const SqlColumnInfo& column : _db.tableInfo(stateTable))
        columns.insert(column.name);
    if (columns.contains(QStringLiteral("projection_id")) && columns.contains(QStringLiteral("version"))
        && columns.contains(QStringLiteral("completed_at")) && columns.contains(QStringLiteral("source_root"))) {
        const QList<SqlRow> ids = _db.query(QStringLiteral("SELECT projection_id FROM clinical_resource_projection_state"));
        if (ids.isEmpty()) {
            if (!hasResources)
                return;
            unavailable("clinical_resource_projection_state_unavailable");
        }
        if (!hasSource)
            throw ClinicalResourceProjectionUnavailable("clinical_resource_projection_source_unavailable");
        if (!hasRebuilder)
            throw ClinicalResourceProjectionUnavailable("clinical_resource_projection_rebuilder_unavailable");
        ClinicalResourceProjectionStateStore store(_db);
        // Every state is read and validated before anything is deleted, so one bad row stops the
        // restore with the table untouched.
        QList<ClinicalResourceProjectionState> kept;
        for (const SqlRow& row : ids) {
            if (row.at(0).type() != SqlValue::Type::Text)
                throw ClinicalResourceProjectionInvalid("clinical_resource_projection_state_invalid");
            const auto state = store.read(row.at(0).text());
            if (!state)
                throw ClinicalResourceProjectionInvalid("clinical_resource_projection_state_missing");
            kept.append(*state);
        }
        // With a dispatcher present, one unsupported state refuses the whole run before the
        // transaction opens. With only a builder, any id and version passes, and the builder runs
        // once per state.
        if (_dispatcher || !_dispatchers.isEmpty())
            for (const auto& state : kept)
                if (!_dispatcherFor(state))
                    throw ClinicalResourceProjectionUnavailable("clinical_resource_projection_rebuilder_unavailable");
        // Read once, so all renewed states carry the same completion time.
        const Instant now = _clock.now();
        _db.transaction([&](Database& tx) {
            // From here the old states live only in kept; a throw from any build must leave this
            // transaction so that the delete is undone too.
            tx.execute(QStringLiteral("DELETE FROM clinical_resource_projection_state"));
            for (const auto& state : kept) {
                ClinicalResourceProjectionState renewed = state;
                renewed.completedAt = now;
                // The in-transaction form is needed because the store's rebuild() would open a
                // transaction of its own inside this one.
                ClinicalResourceProjectionStateStore::rebuildInTransaction(
                    tx, renewed, [&](Database& inner) { _buildInTransaction(inner, state); });
            }
        });
        return;
    }
    if (columns.contains(QStringLiteral("key")) && columns.contains(QStringLiteral("value"))) {
        if (!hasResources) {
            _db.execute(QStringLiteral("DELETE FROM clinical_resource_projection_state"));
            return;
        }
        unavailable("clinical_resource_projection_state_schema_invalid");
    }
    // An unknown layout is refused even when there are no resources, unlike the cases above.
    throw ClinicalResourceProjectionUnavailable("clinical_resource_projection_state_schema_invalid");
}
