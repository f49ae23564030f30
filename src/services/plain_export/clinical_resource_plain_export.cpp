#include "services/plain_export/clinical_resource_plain_export.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/clinical_resources/clinical_resource_row.h"
#include "services/clinical_resources/clinical_resource_storage_codec.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/patient_number.h"
#include "services/plain_export/plain_zip_archive_sink.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_stored_row.h"
#include "storage/database.h"
#include "storage/sql_row.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstring>
#include <map>

const QString ClinicalResourcePlainExport::kEntryName = QStringLiteral("dental_resources.jsonl");

namespace {

const QString kColumns = QStringLiteral(
    "id, tenant_namespace, module_id, schema_name, schema_version, scope_type, scope_id, patient_id, "
    "parent_resource_id, root_resource_id, event_kind, payload_json, extensions_json, content_hash, created_at, "
    "recorded_at, actor_user_id, actor_device_id, correction_of_id, supersedes_id, reference_ids_json, deleted_at");

bool isBoundedIdentifier(const QString& text)
{
    if (text.isEmpty() || text.trimmed() != text)
        return false;
    return text.toUcs4().size() <= 128;
}

QString placeholders(qsizetype n)
{
    QStringList marks;
    for (qsizetype i = 0; i < n; ++i)
        marks.append(QStringLiteral("?"));
    return marks.join(QLatin1Char(','));
}

QStringList sortedUnique(QStringList values)
{
    std::sort(values.begin(), values.end(), [](const QString& a, const QString& b) { return QString::compare(a, b) < 0; });
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        std::memset(bytes.data(), 0, size_t(bytes.size()));
}

// The row's line, proven against its stored hash; the codec's verdict says whether its schema
// is one this build reads.
QByteArray rebuildLine(const SyncStoredRow& row, const ClinicalResourceCodec& codec, bool& supported)
{
    try {
        QByteArray line = ClinicalResourceStorageCodec::canonicalEnvelope(row);
        const ClinicalResourceDecodeResult result = codec.decodeUtf8(line);
        if (result.isMalformed())
            throw FormatError(result.code());
        if (result.canonicalText().toUtf8() != line)
            throw FormatError(QStringLiteral("canonical_envelope_mismatch"));
        const QString* stored = ClinicalResourceRow::text(row, QStringLiteral("content_hash"));
        if (!stored || *stored != result.contentHash())
            throw FormatError(QStringLiteral("content_hash_mismatch"));
        supported = result.isSupported();
        return line;
    } catch (const FormatError& e) {
        throw FormatError(QStringLiteral("clinical_resource_export_corrupt:") + e.message());
    } catch (const ArgumentError& e) {
        throw FormatError(QStringLiteral("clinical_resource_export_corrupt:") + e.message());
    }
}

}  // namespace

QString ClinicalResourcePlainExport::fieldDictionaryJson()
{
    const JsonObject dictionary = {
        {QStringLiteral("format"), "tessaro.clinical-resources.jsonl"},
        {QStringLiteral("formatVersion"), 1},
        {QStringLiteral("lineEncoding"), "canonical-json-resource-envelope"},
        {QStringLiteral("includes"), JsonArray{"supported", "unknown-schema", "tombstoned"}},
        {QStringLiteral("corruptStoragePolicy"), "fail-export-without-dropping-a-row"},
        {QStringLiteral("patientExportPolicy"), "exact-patient-identifiers-only"},
        {QStringLiteral("clinicExportPolicy"), "all-scopes-for-accepted-tenant-namespaces"},
    };
    return SyncCanonicalJson::encode(dictionary);
}

ClinicalResourcePlainExport::Summary ClinicalResourcePlainExport::writeJsonl(const Request& request,
                                                                             const LineSink& lines)
{
    if (request.acceptedTenantNamespaces.isEmpty())
        throw ArgumentError(QStringLiteral("acceptedTenantNamespaces"), QStringLiteral("At least one namespace is required."));
    const QStringList namespaces = sortedUnique(request.acceptedTenantNamespaces);
    for (const QString& ns : namespaces)
        if (!isBoundedIdentifier(ns))
            throw ArgumentError(QStringLiteral("acceptedTenantNamespaces"), QStringLiteral("Invalid bounded identifier."));
    std::optional<QStringList> identifiers;
    if (request.patientId) {
        if (!isBoundedIdentifier(*request.patientId))
            throw ArgumentError(QStringLiteral("patientId"), QStringLiteral("Invalid bounded identifier."));
        const QStringList allowed = PatientNumber::identifierAliases(PatientNumber::canonical(*request.patientId));
        const QStringList ids = sortedUnique(request.patientIds.value_or(allowed));
        if (ids.isEmpty())
            throw ArgumentError(QStringLiteral("patientIds"), QStringLiteral("At least one patient identifier is required."));
        for (const QString& id : ids) {
            if (!isBoundedIdentifier(id))
                throw ArgumentError(QStringLiteral("patientIds"), QStringLiteral("Invalid bounded identifier."));
            if (!allowed.contains(id))
                throw ArgumentError(QStringLiteral("patientIds"), QStringLiteral("patient_export_identity_mismatch"));
        }
        identifiers = ids;
    }

    QString condition = QStringLiteral("tenant_namespace IN (") + placeholders(namespaces.size()) + QStringLiteral(")");
    QList<SqlValue> args;
    for (const QString& ns : namespaces)
        args.append(SqlValue(ns));
    if (identifiers) {
        condition += QStringLiteral(" AND UPPER(TRIM(patient_id)) IN (") + placeholders(identifiers->size())
            + QStringLiteral(")");
        for (const QString& id : *identifiers)
            args.append(SqlValue(id));
    }

    Summary summary;
    const QList<SqlRow> top = _db.query(QStringLiteral("SELECT id FROM clinical_resources WHERE ") + condition
                                            + QStringLiteral(" ORDER BY id COLLATE BINARY DESC LIMIT 1"),
                                        args);
    if (top.isEmpty() || top.front().at(0).type() != SqlValue::Type::Text || top.front().at(0).text().isEmpty())
        return summary;
    const QString boundary = top.front().at(0).text();

    std::map<QString, ClinicalResourceCodec> codecs;
    const auto codecFor = [&](const QString& tenant) -> const ClinicalResourceCodec& {
        auto it = codecs.find(tenant);
        if (it == codecs.end())
            it = codecs.emplace(tenant, ClinicalResourceCodec(ClinicalResourceSupport::dentalSupportTable(), tenant)).first;
        return it->second;
    };

    QString cursor;
    for (;;) {
        QList<SqlValue> pageArgs = args;
        pageArgs.append(SqlValue(cursor));
        pageArgs.append(SqlValue(boundary));
        const QList<SqlRow> page = _db.query(QStringLiteral("SELECT ") + kColumns
                                                 + QStringLiteral(" FROM clinical_resources WHERE ") + condition
                                                 + QStringLiteral(" AND id > ? COLLATE BINARY AND id COLLATE BINARY <= ?"
                                                                  " ORDER BY id COLLATE BINARY ASC LIMIT ")
                                                 + QString::number(kPageRows),
                                             pageArgs);
        for (const SqlRow& sql : page) {
            const SyncStoredRow row = SyncStoredRow::fromSql(sql);
            const QString tenant = sql.value(QStringLiteral("tenant_namespace")).toText();
            bool supported = false;
            QByteArray line = rebuildLine(row, codecFor(tenant), supported);
            const QString key = sql.value(QStringLiteral("module_id")).toText() + QLatin1Char('|')
                + sql.value(QStringLiteral("schema_name")).toText() + QLatin1Char('|')
                + sql.value(QStringLiteral("schema_version")).toText();
            summary.schemaCounts[key] += 1;
            line.append('\n');
            lines(line);
            ++summary.exportedRowCount;
            if (!supported) {
                ++summary.unknownRowCount;
                ++summary.warningCount;
            }
            if (!sql.value(QStringLiteral("deleted_at")).isNull())
                ++summary.tombstoneCount;
        }
        if (page.isEmpty())
            break;
        const QString last = page.back().at(0).toText();
        if (QString::compare(last, cursor) <= 0)
            throw StateError(QStringLiteral("Clinical resource export cursor made no progress."));
        if (page.size() < kPageRows)
            break;
        cursor = last;
    }
    return summary;
}

ClinicalResourcePlainExport::Summary ClinicalResourcePlainExport::writeToSink(PlainZipArchiveSink& sink, Database& db,
                                                                              const QStringList& acceptedNamespaces,
                                                                              const std::optional<QString>& patientId,
                                                                              const std::optional<QStringList>& patientIds,
                                                                              const std::function<void(QByteArrayView)>& observe)
{
    Summary summary;
    ClinicalResourcePlainExport exporter(db);
    sink.addGeneratedFile(
        kEntryName,
        [&](QFile& out) {
            qint64 written = 0;
            Request request{acceptedNamespaces, patientId, patientIds};
            summary = exporter.writeJsonl(request, [&](QByteArray& line) {
                if (written + line.size() > kMaxFileBytes) {
                    wipe(line);
                    throw FormatError(QStringLiteral("plain_export_resource_size_limit"));
                }
                if (observe) {
                    try {
                        observe(QByteArrayView(line).chopped(line.endsWith('\n') ? 1 : 0));
                    } catch (...) {
                        wipe(line);
                        throw;
                    }
                }
                const bool ok = out.write(line) == line.size() && out.flush();
                written += line.size();
                wipe(line);
                if (!ok)
                    throw StateError(QStringLiteral("plain_export_scratch_write_failed"));
            });
        },
        [](const QString& file) {
            if (QFileInfo(file).size() > kMaxFileBytes)
                throw FormatError(QStringLiteral("plain_export_resource_size_limit"));
        });
    return summary;
}
