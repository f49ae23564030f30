/*
 * Exports a session's held-back rows page by page, so memory use follows the page and not the
 * whole import. Each page's rows are joined with their issue codes, encoded as CSV text and
 * appended to a temporary file. Only when that file is complete does it replace the destination; a
 * failure on the way removes it and reaches the caller as an exception.
 */
#include "services/csv_import/csv_rejected_rows_exporter.h"

#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/state_error.h"
#include "services/csv_export_encoding.h"
#include "services/csv_import/csv_import_repository.h"
#include "services/csv_import/patient_csv_schema.h"

#include <QFile>
#include <QHash>

namespace {

// Strings pass through unchanged, so running a cell through here twice, as the export does, gives
// the same text.
QString textForm(const JsonValue& v)
{
    switch (v.type()) {
    case JsonValue::Type::Null: return QString();
    case JsonValue::Type::String: return v.toString();
    case JsonValue::Type::Integer: return QString::number(v.toInteger());
    default: return QString::fromUtf8(JsonWriter::write(v));
    }
}

void deleteQuietly(const QString& path)
{
    if (QFile::exists(path))
        QFile::remove(path);
}

// Compares against the UTF-8 byte count, not the character count, so a short write counts as a
// failure.
void put(QFile& file, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    if (file.write(bytes) != bytes.size())
        throw StateError(QStringLiteral("csv_export_write_failed"));
}

}  // namespace

CsvRejectedRowsExporter::CsvRejectedRowsExporter(std::shared_ptr<CsvImportRepository> repository)
    : _repository(std::move(repository))
{
}

// Puts CR LF between rows but none after the last; the caller adds it, so successive pages join
// without a gap.
QString CsvRejectedRowsExporter::encodeRows(const QList<QList<JsonValue>>& rows)
{
    QStringList lines;
    lines.reserve(rows.size());
    for (const auto& row : rows) {
        QStringList cells;
        cells.reserve(row.size());
        for (const auto& value : row) {
            const QString cell = CsvExportEncoding::csvExportSafeText(textForm(value));
            // Tested on the guarded text, so whatever the guard returns is quoted correctly. For
            // example, a"b becomes "a""b".
            const bool quote = cell.contains(u',') || cell.contains(u'\n') || cell.contains(u'\r') || cell.contains(u'"')
                               || cell.startsWith(u' ') || cell.endsWith(u' ');
            if (quote) {
                QString inner = cell;
                inner.replace(QStringLiteral("\""), QStringLiteral("\"\""));
                cells.append(u'"' + inner + u'"');
            } else {
                cells.append(cell);
            }
        }
        lines.append(cells.join(u','));
    }
    return lines.join(QStringLiteral("\r\n"));
}

void CsvRejectedRowsExporter::writeAll(const QString& sessionId, const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw StateError(QStringLiteral("csv_export_open_failed"));
    QStringList keys;
    for (const auto& d : PatientCsvSchema::definitions())
        keys.append(d.key);
    QList<JsonValue> header{QStringLiteral("source_record"), QStringLiteral("disposition")};
    for (const auto& k : keys)
        header.append(k);
    header.append(QStringLiteral("issue_labels"));
    if (file.write("\xEF\xBB\xBF", 3) != 3)
        throw StateError(QStringLiteral("csv_export_write_failed"));
    put(file, encodeRows({header}) + QStringLiteral("\r\n"));
    // Source record numbers start at one, so a lower bound of zero leaves none out.
    std::int64_t lower = 0;
    for (;;) {
        const auto page = _repository->loadRowsForDispositions(sessionId, lower);
        if (page.isEmpty())
            break;
        QList<std::int64_t> records;
        for (const auto& r : page)
            records.append(r.sourceRecord);
        // Groups the page's codes by record: codes A and B on one record become A|B, and a record
        // without issues gets an empty cell.
        QHash<std::int64_t, QStringList> codes;
        for (const auto& issue : _repository->loadIssuesForSourceRecords(sessionId, records, 1000))
            if (issue.sourceRecord)
                codes[*issue.sourceRecord].append(issue.code);
        QList<QList<JsonValue>> rows;
        for (const auto& r : page) {
            const auto parsed = JsonReader::read(r.canonicalJson.toUtf8());
            if (!parsed.ok() || !parsed.value.isObject())
                throw FormatError(QStringLiteral("Expected a JSON object"));
            const JsonObject& fields = parsed.value.toObject();
            QList<JsonValue> cells{QString::number(r.sourceRecord), r.disposition};
            for (const auto& k : keys)
                cells.append(textForm(fields.value(k)));
            cells.append(codes.value(r.sourceRecord).join(u'|'));
            rows.append(cells);
        }
        put(file, encodeRows(rows) + QStringLiteral("\r\n"));
        // The next page continues after this record, which relies on rows arriving in ascending
        // source order.
        lower = page.last().sourceRecord;
        // A short page is the last one. With exactly 250 rows, one more read returns an empty page
        // and ends the loop.
        if (page.size() < 250)
            break;
    }
    // Writes are buffered, so a full disk may show up only here; close() reports nothing.
    if (!file.flush())
        throw StateError(QStringLiteral("csv_export_write_failed"));
    file.close();
}

void CsvRejectedRowsExporter::write(const QString& sessionId, const QString& destinationPath)
{
    const QString part = destinationPath + QStringLiteral(".part");
    try {
        writeAll(sessionId, part);
    } catch (...) {
        // Unwinding has already closed the file in writeAll, so it can be deleted even where open
        // files are locked.
        deleteQuietly(part);
        throw;
    }
    // QFile::rename and QFile::copy both refuse to overwrite an existing file, so the old export
    // has to go first.
    if (QFile::exists(destinationPath))
        QFile::remove(destinationPath);
    if (QFile::rename(part, destinationPath))
        return;
    // Reached when the rename fails; if the copy fails too, both files are removed before the
    // error is thrown.
    if (QFile::copy(part, destinationPath)) {
        deleteQuietly(part);
        return;
    }
    deleteQuietly(part);
    deleteQuietly(destinationPath);
    throw StateError(QStringLiteral("csv_export_copy_failed"));
}
