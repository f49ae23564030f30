/*
 * Rebuilds a projection from the clinical_resources table: it resets the projection, pages through
 * the source rows of the accepted tenants in a fixed order, checks and decodes each row, hands it
 * to the projector of its schema key and returns a SHA-256 digest of what was read. The
 * constructor fixes tenants, filters and page size; rebuild() drives _readPage and _decodeSource
 * and carries the cursor between pages. A bad row stops the rebuild with an exception instead of
 * being skipped. The work runs on the caller's database handle, so rolling back a half-written
 * projection is up to the caller.
 */
#include "services/clinical_resources/clinical_resource_projection_dispatcher.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/json_writer.h"
#include "services/clinical_resources/clinical_resource_projection_invalid.h"
#include "services/clinical_resources/clinical_resource_projection_unavailable.h"
#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_resource_row.h"
#include "storage/database.h"

#include <QCryptographicHash>
#include <algorithm>

namespace {

[[noreturn]] void sourceInvalid() { throw ClinicalResourceProjectionInvalid("clinical_resource_projection_source_invalid"); }

// Null stands both for a column that yields no text and for text that is empty or untrimmed;
// callers treat the two alike.
const QString* canonicalText(const SyncStoredRow& row, const char* column)
{
    const QString* text = ClinicalResourceRow::text(row, QString::fromLatin1(column));
    return text && TextUtils::isCanonical(*text) ? text : nullptr;
}

// For 3 this gives "?, ?, ?". Only marks enter the SQL text; the values are bound separately.
QString placeholders(qsizetype n)
{
    QStringList marks;
    for (qsizetype i = 0; i < n; ++i)
        marks << QStringLiteral("?");
    return marks.join(QStringLiteral(", "));
}

} // namespace

ClinicalResourceProjectionDispatcher::ClinicalResourceProjectionDispatcher(
    Decode decode, int pageSize, QHash<ClinicalResourceProjectionKey, Projector> projectors, Reset reset,
    const QSet<QString>& tenantNamespaces, QString projectionId, int projectionVersion, QString moduleFilter,
    QString schemaPrefix)
    : _decode(std::move(decode)),
      _pageSize(pageSize),
      _projectors(std::move(projectors)),
      _reset(std::move(reset)),
      _projectionId(std::move(projectionId)),
      _projectionVersion(projectionVersion),
      _moduleFilter(std::move(moduleFilter)),
      _schemaPrefix(std::move(schemaPrefix))
{
    // The lower bound matters to rebuild(): a size of 0 would read an empty page and end as if
    // there were no source rows.
    if (_pageSize < 1 || _pageSize > MaxPageSize)
        throw ArgumentError(QStringLiteral("pageSize"), QStringLiteral("Must be between 1 and 500."),
                            QString::number(_pageSize));
    if (_projectors.isEmpty())
        throw ArgumentError(QStringLiteral("projectors"), QStringLiteral("At least one schema projector is required."));
    if (!TextUtils::isCanonical(_projectionId))
        throw ArgumentError(QStringLiteral("projectionId"),
                            QStringLiteral("Projection IDs must be non-empty and trimmed."));
    // An empty prefix would match every schema name of the module, because the query compares the
    // first zero characters.
    if (!TextUtils::isCanonical(_moduleFilter) || !TextUtils::isCanonical(_schemaPrefix))
        throw ArgumentError(QStringLiteral("sourceFilter"),
                            QStringLiteral("Source filters must be non-empty and trimmed."));
    if (tenantNamespaces.isEmpty())
        throw ArgumentError(QStringLiteral("tenantNamespaces"),
                            QStringLiteral("At least one tenant namespace is required."));
    for (const QString& tenant : tenantNamespaces) {
        if (!TextUtils::isCanonical(tenant))
            throw ArgumentError(QStringLiteral("tenantNamespaces"),
                                QStringLiteral("Tenant namespaces must be non-empty and trimmed."));
        _tenants << tenant;
    }
    // A QSet has no stable order. The digest covers this list and _readPage searches it with
    // lower_bound, so it must be sorted by the same comparison as there.
    std::sort(_tenants.begin(), _tenants.end(),
              [](const QString& a, const QString& b) { return TextUtils::lessUtf16(a, b); });
}

ClinicalResourceProjectionDispatcher ClinicalResourceProjectionDispatcher::readerHealth(
    Decode decode, int pageSize, const QSet<QString>& tenantNamespaces)
{
    QHash<ClinicalResourceProjectionKey, Projector> projectors;
    // The only key projected here. A row that passes the source filters and decodes under another
    // key stops the rebuild as schema_unavailable.
    projectors.insert({QStringLiteral("dental.core"), QStringLiteral("dental.image_metadata.v1"), 1}, writeReaderHealth);
    QStringList tenants(tenantNamespaces.begin(), tenantNamespaces.end());
    // The lambda captures its own list because it runs later, when the caller's set may be gone.
    Reset reset = [tenants](Database& tx) {
        if (tenants.isEmpty())
            return;
        QList<SqlValue> args;
        for (const QString& t : tenants)
            args << t;
        // Clears only the tenants of this dispatcher; health rows of other tenants stay.
        tx.execute(QStringLiteral("DELETE FROM clinical_resource_reader_health WHERE tenant_namespace IN (%1)")
                       .arg(placeholders(args.size())),
                   args);
    };
    return ClinicalResourceProjectionDispatcher(std::move(decode), pageSize, std::move(projectors), std::move(reset),
                                                tenantNamespaces);
}

void ClinicalResourceProjectionDispatcher::writeReaderHealth(Database& tx, const ClinicalResourceProjectionSource& s)
{
    QList<SqlValue> args;
    const QList<SqlValue> values = ClinicalResourceRow::sqlValues(s.row);
    // Finds a value through its column's position, so the name must occur in columns(); an unknown
    // one gives -1, which at() does not accept.
    const auto col = [&](const char* name) { return values.at(ClinicalResourceRow::columns().indexOf(QLatin1String(name))); };
    // The order must follow the first twelve columns of the INSERT, where id goes into
    // resource_id. The other three of the fifteen columns are literals in the statement.
    args << col("tenant_namespace") << col("id") << col("module_id") << col("schema_name") << col("schema_version")
         << col("scope_type") << col("scope_id") << col("patient_id") << col("event_kind") << col("deleted_at")
         << col("recorded_at") << col("content_hash");
    tx.execute(QStringLiteral("INSERT OR REPLACE INTO clinical_resource_reader_health (tenant_namespace, resource_id, "
                              "module_id, schema_name, schema_version, scope_type, scope_id, patient_id, event_kind, "
                              "deleted_at, recorded_at, content_hash, sha256, reader_version, state) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, 0, 'unknown')"),
               args);
}

QList<SyncStoredRow> ClinicalResourceProjectionDispatcher::_readPage(Database& tx,
                                                                     const std::optional<Cursor>& cursor) const
{
    // The page is the next rows in (tenant_namespace, id) order, read one accepted tenant at a
    // time: within a tenant the rows come in id order along the primary key's index, so each
    // page starts where the last one ended instead of sorting the table again. The unary "+"
    // keeps the planner off the other indexes, which would sort every matching row per page.
    // The prefix is compared exactly (binary), not with LIKE, whose "_" is a wildcard and whose
    // letters ignore case.
    const QString select = QStringLiteral("SELECT %1 FROM clinical_resources WHERE +tenant_namespace = ? "
                                          "AND +module_id COLLATE BINARY = ? "
                                          "AND substr(schema_name, 1, length(?)) COLLATE BINARY = ?")
                               .arg(ClinicalResourceRow::columnList());
    const QString order = QStringLiteral(" ORDER BY id COLLATE BINARY ASC LIMIT ?");
    qsizetype t = 0;
    std::optional<QString> after;
    if (cursor) {
        // Finds the first tenant not below the cursor's. Only an exact match takes over the
        // cursor's id; otherwise reading starts at the beginning of the tenant found.
        t = std::lower_bound(_tenants.begin(), _tenants.end(), cursor->tenant,
                             [](const QString& a, const QString& b) { return TextUtils::lessUtf16(a, b); })
            - _tenants.begin();
        if (t < _tenants.size() && _tenants[t] == cursor->tenant)
            after = cursor->id;
    }
    QList<SyncStoredRow> page;
    // The id bound belongs to the cursor's tenant alone, so it is dropped before the next one,
    // whose ids may well be lower.
    for (; t < _tenants.size() && page.size() < _pageSize; ++t, after.reset()) {
        // The values follow the order of the question marks: the prefix is bound twice, for its
        // length and for the comparison, then come the optional id and the limit.
        QList<SqlValue> args{_tenants[t], _moduleFilter, _schemaPrefix, _schemaPrefix};
        QString sql = select;
        if (after) {
            sql += QStringLiteral(" AND id COLLATE BINARY > ?");
            args << *after;
        }
        // Only the rest of the page is asked for: with a page size of 500 and 120 rows from one
        // tenant, the next may add up to 380.
        args << qint64(_pageSize - page.size());
        for (const SqlRow& row : tx.query(sql + order, args))
            page.append(SyncStoredRow::fromSql(row));
    }
    return page;
}

ClinicalResourceProjectionSource ClinicalResourceProjectionDispatcher::_decodeSource(const SyncStoredRow& row) const
{
    const QString* tenant = canonicalText(row, "tenant_namespace");
    const QString* id = canonicalText(row, "id");
    if (!tenant || !id)
        sourceInvalid();
    // Checked before decoding, so a row of a tenant outside the list never reaches the decoder.
    if (!_tenants.contains(*tenant))
        throw ClinicalResourceProjectionUnavailable("clinical_resource_projection_tenant_unavailable");
    ClinicalResourceDecodeResult result = _decode(row);
    // A schema the decoder does not support and a malformed row raise different exceptions, so a
    // caller can tell them apart. Both are ruled out before the envelope is used.
    if (result.isUnsupported())
        throw ClinicalResourceProjectionUnavailable("clinical_resource_projection_schema_unsupported");
    if (result.isMalformed())
        throw FormatError(result.code());
    const QString* hash = ClinicalResourceRow::text(row, QStringLiteral("content_hash"));
    // An empty stored hash is refused on its own, so two empty hashes do not pass as a match.
    if (!hash || hash->isEmpty() || *hash != result.contentHash())
        sourceInvalid();
    const std::optional<ClinicalResourceProjectionKey> key = ClinicalResourceProjectionKey::fromRow(row);
    if (!key)
        sourceInvalid();
    const ClinicalResourceEnvelope& e = result.envelope();
    // The projector is chosen by the key from the columns while the digest uses the envelope, so
    // both must describe the same resource.
    if (e.id != *id || e.tenantNamespace != *tenant || e.moduleId != key->moduleId || e.schemaName != key->schemaName
        || e.schemaVersion != key->schemaVersion)
        sourceInvalid();
    // The reference e leads into result and must not be used after this move.
    return {row, std::move(result), *key};
}

QString ClinicalResourceProjectionDispatcher::rebuild(Database& tx) const
{
    QCryptographicHash digest(QCryptographicHash::Sha256);
    JsonArray tenants;
    for (const QString& t : _tenants)
        tenants.append(t);
    // Projection id, version and tenants open the digest, so different projections over the same
    // rows get different digests and an empty source still has one.
    digest.addData(JsonWriter::write(JsonArray{JsonValue(QStringLiteral("clinical-projection-source-v1")),
                                               JsonValue(_projectionId), JsonValue(_projectionVersion),
                                               JsonValue(tenants)}));
    // Comes before the first projector call, which would otherwise have its rows wiped; it also
    // removes entries whose source row is gone.
    _reset(tx);
    std::optional<Cursor> cursor;
    for (;;) {
        const QList<SyncStoredRow> page = _readPage(tx, cursor);
        if (page.isEmpty())
            break;
        if (page.size() > _pageSize)
            throw ClinicalResourceProjectionUnavailable("clinical_resource_projection_page_bounds_invalid");
        for (const SyncStoredRow& row : page) {
            const ClinicalResourceProjectionSource source = _decodeSource(row);
            const auto projector = _projectors.constFind(source.key);
            if (projector == _projectors.constEnd())
                throw ClinicalResourceProjectionUnavailable("clinical_resource_projection_schema_unavailable");
            (*projector)(tx, source);
            // Each row adds tenant, id and content hash in reading order. Written as a JSON array,
            // the parts keep their borders: "a", "bc" differs from "ab", "c".
            digest.addData(JsonWriter::write(JsonArray{JsonValue(source.result.envelope().tenantNamespace),
                                                       JsonValue(source.result.envelope().id),
                                                       JsonValue(source.result.contentHash())}));
        }
        const QString* tenant = canonicalText(page.back(), "tenant_namespace");
        const QString* id = canonicalText(page.back(), "id");
        if (!tenant || !id)
            sourceInvalid();
        // A page ending where the last one ended would be read again forever.
        if (cursor && cursor->tenant == *tenant && cursor->id == *id)
            throw ClinicalResourceProjectionUnavailable("clinical_resource_projection_cursor_stalled");
        // _readPage fills a page from the following tenants, so a short page means that none are
        // left. With 1000 rows and pages of 500, the third read is empty and ends the loop above.
        if (page.size() < _pageSize)
            break;
        cursor = Cursor{*tenant, *id};
    }
    return QString::fromLatin1(digest.result().toHex());
}
