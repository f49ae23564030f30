/*
 * Exports stored clinical-resource rows as one JSON envelope per line, refusing the whole export
 * when a row cannot be proven intact. writeToSink() opens the archive entry and passes
 * writeJsonl() a callback; writeJsonl() checks the request, pages through the table in id order
 * and has rebuildLine() turn each row into a line. That line goes to the callback, which enforces
 * the size limit, shows it to an optional observer, writes it and wipes it. Row counts gather in a
 * summary that is returned only after the last page.
 */
#include "services/plain_export/clinical_resource_plain_export.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/clinical_resources/clinical_resource_row.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/dental/dental_clinical_resource_readers.h"
#include "services/patient_number.h"
#include "services/plain_export/plain_zip_archive_sink.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_json_wire_preflight.h"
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

// id must stay first, because the paging code reads the cursor from column 0; the other columns
// are looked up by name.
const QString kColumns = QStringLiteral(
    "id, tenant_namespace, module_id, schema_name, schema_version, scope_type, scope_id, patient_id, "
    "parent_resource_id, root_resource_id, event_kind, payload_json, extensions_json, content_hash, created_at, "
    "recorded_at, actor_user_id, actor_device_id, correction_of_id, supersedes_id, reference_ids_json, deleted_at");

bool isBoundedIdentifier(const QString& text)
{
    if (text.isEmpty() || text.trimmed() != text)
        return false;
    // Counts code points, not UTF-16 units: 128 characters outside the basic plane take 256 units
    // in a QString and still pass.
    return text.toUcs4().size() <= 128;
}

// Gives n comma-separated marks, so 3 yields "?,?,?"; the caller must bind exactly as many values.
QString placeholders(qsizetype n)
{
    QStringList marks;
    for (qsizetype i = 0; i < n; ++i)
        marks.append(QStringLiteral("?"));
    return marks.join(QLatin1Char(','));
}

QStringList sortedUnique(QStringList values)
{
    // Sorting brings equal values together, which std::unique needs: "b", "a", "b" becomes "a",
    // "b".
    std::sort(values.begin(), values.end(), [](const QString& a, const QString& b) { return QString::compare(a, b) < 0; });
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

// Zeroes the caller's own buffer. data() detaches a shared QByteArray, so a second copy of the
// line held elsewhere would keep its contents.
void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        std::memset(bytes.data(), 0, size_t(bytes.size()));
}

// Being noreturn lets callers dereference a pointer or optional right after a failed check that
// ends here.
[[noreturn]] void fail(const char* code) { throw FormatError(QString::fromLatin1(code)); }

// The bounds of the raw JSON a payload or reference column may hold, checked before it is read.
constexpr qsizetype kMaxColumnJsonBytes = 262'144;
constexpr SyncJsonWirePreflight::Limits kColumnJsonLimits{16, 65'536, 32'768};

// The value of a stored JSON column when it is JSON within the bounds above; its canonical
// text, when it has one, in `canonical`.
std::optional<JsonValue> boundedColumnJson(const QString& text, QString& canonical)
{
    // UTF-8 never takes fewer bytes than UTF-16 code units, so an overlong text is refused
    // before it is converted.
    if (text.size() > kMaxColumnJsonBytes || TextUtils::hasLoneSurrogate(text))
        return std::nullopt;
    // Lossless, because lone surrogates, which UTF-8 cannot represent, were refused above.
    const QByteArray utf8 = text.toUtf8();
    try {
        // Runs on the raw bytes before the parser builds any values, so oversized or overly nested
        // input is turned away early. The reader below gets the same depth limit, which keeps the
        // two in agreement.
        SyncJsonWirePreflight::validate(utf8, kMaxColumnJsonBytes, kColumnJsonLimits);
        JsonReader::Result read = JsonReader::read(utf8, JsonReader::Options{kColumnJsonLimits.maxDepth});
        if (!read.ok())
            return std::nullopt;
        canonical = SyncCanonicalJson::encode(read.value);
        return std::move(read.value);
    } catch (const FormatError&) {
        // Broken limits, bad JSON and a value without a canonical form all look alike to the
        // caller, which reports them under its own column code.
        return std::nullopt;
    }
}

// payload_json: a bounded JSON object stored in its canonical text.
JsonObject canonicalMapColumn(const SyncStoredRow& row)
{
    const QString* text = ClinicalResourceRow::text(row, QStringLiteral("payload_json"));
    QString canonical;
    // A missing text gives no value and fails on the next check, so *text is reached only when the
    // pointer is set.
    const std::optional<JsonValue> value = text ? boundedColumnJson(*text, canonical) : std::nullopt;
    if (!value || !value->isObject())
        fail("payload_json_invalid");
    // A text that parses to the same value but is spelled differently is still refused, since the
    // exported envelope would otherwise silently differ from what is stored.
    if (canonical != *text)
        fail("payload_json_noncanonical");
    return value->toObject();
}

// reference_ids_json: none when NULL, else a bounded JSON list stored in its canonical text.
std::optional<JsonArray> canonicalOptionalListColumn(const SyncStoredRow& row)
{
    const SyncStoredValue& column = row.value(QStringLiteral("reference_ids_json"));
    // NULL and an empty list are kept apart: NULL leaves the key out of the envelope, while a
    // stored empty list is written as a list.
    if (column.isNull())
        return std::nullopt;
    const QString* text = ClinicalResourceRow::text(row, QStringLiteral("reference_ids_json"));
    QString canonical;
    const std::optional<JsonValue> value = text ? boundedColumnJson(*text, canonical) : std::nullopt;
    if (!value || !value->isArray())
        fail("reference_ids_json_invalid");
    if (canonical != *text)
        fail("reference_ids_json_noncanonical");
    return value->toArray();
}

const QString& requiredText(const SyncStoredRow& row, const QString& column)
{
    const QString* text = ClinicalResourceRow::text(row, column);
    if (!text)
        fail("clinical_resource_storage_column_invalid");
    return *text;
}

// A column that is NULL or text; nullptr for NULL.
const QString* optionalText(const SyncStoredRow& row, const QString& column)
{
    if (row.value(column).isNull())
        return nullptr;
    return &requiredText(row, column);
}

// The canonical envelope text (UTF-8) of a stored row: the row's columns under the envelope's
// keys, its payload and reference list as stored, and its opaque extension keys.
QByteArray canonicalEnvelopeFromStorage(const SyncStoredRow& row)
{
    JsonObject envelope;
    envelope.insert(QStringLiteral("payload"), canonicalMapColumn(row));
    if (std::optional<JsonArray> references = canonicalOptionalListColumn(row))
        envelope.insert(QStringLiteral("reference_ids"), std::move(*references));
    std::optional<QString> extensionsText;
    if (const QString* text = optionalText(row, QStringLiteral("extensions_json")))
        extensionsText = *text;
    for (const auto& [key, value] : ClinicalResourceCodec::decodeOpaqueExtensions(extensionsText))
        envelope.insert(key, value);

    for (const char* column : {"id", "tenant_namespace", "module_id", "schema_name", "scope_type", "scope_id",
                               "event_kind", "created_at", "recorded_at", "actor_user_id", "actor_device_id"}) {
        const QString name = QString::fromLatin1(column);
        envelope.insert(name, requiredText(row, name));
    }
    const SyncStoredValue& version = row.value(QStringLiteral("schema_version"));
    // The blob test comes first so that json() is only asked of a value that is not a blob. A
    // version stored as text, such as "1", is refused rather than converted.
    if (version.isBlob() || !version.json().isInteger())
        fail("clinical_resource_storage_column_invalid");
    envelope.insert(QStringLiteral("schema_version"), version.json());
    for (const char* column : {"patient_id", "parent_resource_id", "root_resource_id", "correction_of_id",
                               "supersedes_id", "deleted_at"}) {
        const QString name = QString::fromLatin1(column);
        // A NULL column leaves its key out instead of writing a JSON null; the two spellings would
        // give different envelope bytes and so a different hash.
        if (const QString* text = optionalText(row, name))
            envelope.insert(name, *text);
    }
    return SyncCanonicalJson::encodeUtf8(envelope);
}

// The row's line, proven against its stored hash; a live row must also pass the dental module
// validators. The codec's verdict says whether its schema is one this build reads.
QByteArray rebuildLine(const SyncStoredRow& row, const ClinicalResourceCodec& codec, bool& supported)
{
    try {
        // The line is built from the columns alone and then decoded again, so the checks below
        // test the very bytes that will be exported.
        QByteArray line = canonicalEnvelopeFromStorage(row);
        const ClinicalResourceDecodeResult result = codec.decodeUtf8(line);
        // Tombstoned rows skip the dental validators but still have to pass every check that
        // follows.
        if (row.value(QStringLiteral("deleted_at")).isNull())
            if (const std::optional<QString> code = DentalClinicalResourceReaders::validateDecoded(result))
                throw FormatError(*code);
        if (result.isMalformed())
            throw FormatError(result.code());
        // The codec must reproduce the line byte for byte; otherwise the hash compared next would
        // belong to a different text than the one exported.
        if (result.canonicalText().toUtf8() != line)
            throw FormatError(QStringLiteral("canonical_envelope_mismatch"));
        const QString* stored = ClinicalResourceRow::text(row, QStringLiteral("content_hash"));
        if (!stored || *stored != result.contentHash())
            throw FormatError(QStringLiteral("content_hash_mismatch"));
        // Set only once everything has passed. An unsupported schema is no error here: the line is
        // exported and the caller counts it as unknown.
        supported = result.isSupported();
        return line;
    } catch (const FormatError& e) {
        // The prefix marks the failure as damaged storage while keeping the specific code, for
        // example "clinical_resource_export_corrupt:content_hash_mismatch". Exceptions of other
        // types pass through unprefixed.
        throw FormatError(QStringLiteral("clinical_resource_export_corrupt:") + e.message());
    } catch (const ArgumentError& e) {
        throw FormatError(QStringLiteral("clinical_resource_export_corrupt:") + e.message());
    }
}

}  // namespace

// States the export's policies in machine-readable form. The values are fixed text, not derived
// from the code, so a change to row selection or to the handling of corrupt rows must be matched
// here.
QString ClinicalResourcePlainExport::fieldDictionaryJson()
{
    const JsonObject dictionary = {
        {QStringLiteral("format"), "halvyra.clinical-resources.jsonl"},
        {QStringLiteral("formatVersion"), 1},
        {QStringLiteral("lineEncoding"), "canonical-json-resource-envelope"},
        {QStringLiteral("includes"), JsonArray{"supported", "unknown-schema", "tombstoned"}},
        {QStringLiteral("corruptStoragePolicy"), "fail-export-without-dropping-a-row"},
        {QStringLiteral("patientExportPolicy"), "exact-patient-identifiers-only"},
        {QStringLiteral("clinicExportPolicy"), "all-scopes-for-accepted-tenant-namespaces"},
    };
    return SyncCanonicalJson::encode(dictionary);
}

// Walks the table by id with a moving cursor and a fixed upper boundary rather than an offset, so
// memory holds one page at a time and rows added behind the cursor do not shift later pages. Lines
// already handed over are not taken back when a later row fails; discarding them is up to the
// caller.
ClinicalResourcePlainExportSummary ClinicalResourcePlainExport::writeJsonl(const ClinicalResourceExportRequest& request,
                                                                           const LineSink& lines)
{
    // An empty list is an error, so that a forgotten argument cannot pass for an export that found
    // nothing.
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
        // Without an explicit list, every alias of the patient number is used. A given list may
        // narrow that set but not widen it: one identifier outside the aliases ends the export
        // before any row is read.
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

    // Marks and arguments must be appended in the same order. Two namespaces and three identifiers
    // give "tenant_namespace IN (?,?) AND UPPER(TRIM(patient_id)) IN (?,?,?)" with five values,
    // the namespaces first.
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

    ClinicalResourcePlainExportSummary summary;
    // Fixes the highest matching id up front. Rows inserted later with a greater id are left out,
    // so the loop has a definite end even while the table grows.
    const QList<SqlRow> top = _db.query(QStringLiteral("SELECT id FROM clinical_resources WHERE ") + condition
                                            + QStringLiteral(" ORDER BY id COLLATE BINARY DESC LIMIT 1"),
                                        args);
    if (top.isEmpty() || top.front().at(0).type() != SqlValue::Type::Text || top.front().at(0).text().isEmpty())
        return summary;
    const QString boundary = top.front().at(0).text();

    // One codec per tenant namespace, created when its first row appears. References into a
    // std::map stay valid as more are added, so codecFor() can return one.
    std::map<QString, ClinicalResourceCodec> codecs;
    const auto codecFor = [&](const QString& tenant) -> const ClinicalResourceCodec& {
        auto it = codecs.find(tenant);
        if (it == codecs.end())
            it = codecs.emplace(tenant, ClinicalResourceCodec(ClinicalResourceSupport::dentalSupportTable(), tenant)).first;
        return it->second;
    };

    QString cursor;
    for (;;) {
        // Starts from the shared arguments each time, so the cursor and boundary are bound once
        // per page, after the values of the condition.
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
            // Throws on a corrupt row and nothing here catches it, so a damaged row stops the
            // export instead of being skipped.
            QByteArray line = rebuildLine(row, codecFor(tenant), supported);
            const QString key = sql.value(QStringLiteral("module_id")).toText() + QLatin1Char('|')
                + sql.value(QStringLiteral("schema_name")).toText() + QLatin1Char('|')
                + sql.value(QStringLiteral("schema_version")).toText();
            // Keys have the form module|schema|version, so two versions of one schema are counted
            // separately.
            summary.schemaCounts[key] += 1;
            // Added only after the hash check, because the newline separates lines and is not part
            // of the proven envelope.
            line.append('\n');
            // The callback receives the line by mutable reference and may wipe it, so its contents
            // must not be used after this call.
            lines(line);
            ++summary.exportedRowCount;
            // An unknown schema also raises a warning; a tombstoned row of such a schema is
            // counted both here and as a tombstone.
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
        // Each page must end beyond the previous cursor. Otherwise the same rows would be read and
        // exported again without end, so the export stops with an error.
        if (QString::compare(last, cursor) <= 0)
            throw StateError(QStringLiteral("Clinical resource export cursor made no progress."));
        // A short page is the last one. If kPageRows were 100, 250 rows would take pages of 100,
        // 100 and 50 and stop here, while 200 rows would need a third, empty query that ends at
        // the check above.
        if (page.size() < kPageRows)
            break;
        cursor = last;
    }
    return summary;
}

ClinicalResourcePlainExportSummary ClinicalResourcePlainExport::writeToSink(PlainZipArchiveSink& sink, Database& db,
                                                                            const QStringList& acceptedNamespaces,
                                                                            const std::optional<QString>& patientId,
                                                                            const std::optional<QStringList>& patientIds,
                                                                            const std::function<void(QByteArrayView)>& observe)
{
    ClinicalResourcePlainExportSummary summary;
    ClinicalResourcePlainExport exporter(db);
    // The summary is assigned inside the first callback, once writeJsonl() has returned; the
    // second callback looks at the finished file.
    sink.addGeneratedFile(
        kEntryName,
        [&](QFile& out) {
            qint64 written = 0;
            ClinicalResourceExportRequest request{acceptedNamespaces, patientId, patientIds};
            summary = exporter.writeJsonl(request, [&](QByteArray& line) {
                // Tested before writing and with the newline included, so the file never passes
                // the limit: with a limit of 1000 and 990 bytes written, a line of 10 still fits
                // and one of 11 is refused.
                if (written + line.size() > kMaxFileBytes) {
                    wipe(line);
                    throw FormatError(QStringLiteral("plain_export_resource_size_limit"));
                }
                if (observe) {
                    try {
                        // The observer sees the envelope without its newline. The view is valid
                        // only during the call, since the bytes are wiped soon after.
                        observe(QByteArrayView(line).chopped(line.endsWith('\n') ? 1 : 0));
                    } catch (...) {
                        // Every way out of this callback wipes the plaintext line, including an
                        // exception thrown by the observer.
                        wipe(line);
                        throw;
                    }
                }
                // Flushing is part of the success test, so a line that only reached QFile's buffer
                // does not count as written and a full disk shows up at this row.
                const bool ok = out.write(line) == line.size() && out.flush();
                written += line.size();
                // Wiped before the result is examined, so a failed write leaves no plaintext in
                // the buffer either.
                wipe(line);
                if (!ok)
                    throw StateError(QStringLiteral("plain_export_scratch_write_failed"));
            });
        },
        [](const QString& file) {
            // Measures the file on disk, independently of the running total kept while writing.
            if (QFileInfo(file).size() > kMaxFileBytes)
                throw FormatError(QStringLiteral("plain_export_resource_size_limit"));
        });
    return summary;
}
