#include "services/csv_export_encoding.h"

#include "runtime/json_writer.h"
#include "services/perf/cooperative_pacer.h"
#include "services/security/crypto_primitives.h"

namespace {

// White space, control characters and the zero-width no-break space (a byte order mark left
// inside a text): a spreadsheet skips them before it reads a formula.
bool isLeadingSpace(QChar c) { return c.isSpace() || c.unicode() < 32 || c.unicode() == 0xFEFF; }

}  // namespace

bool CsvExportEncoding::needsFormulaGuard(QStringView text)
{
    if (text.isEmpty())
        return false;
    // A cell opening with a tab or a carriage return is read as a formula by some
    // spreadsheets once they drop it, whatever follows.
    if (text.front() == u'\t' || text.front() == u'\r')
        return true;
    qsizetype i = 0;
    while (i < text.size() && isLeadingSpace(text[i]))
        ++i;
    if (i == text.size())
        return false;
    const QChar first = text[i];
    return first == u'=' || first == u'+' || first == u'-' || first == u'@';
}

QString CsvExportEncoding::csvExportSafeText(const QString& text)
{
    return needsFormulaGuard(text) ? QLatin1Char('\'') + text : text;
}

JsonValue CsvExportEncoding::csvExportSafeCell(const JsonValue& value)
{
    if (const QString* text = value.stringPtr())
        return csvExportSafeText(*text);
    return value;
}

void CsvExportEncoding::appendPatientCsvPage(const QList<JsonObject>& rows, const QStringList& columns,
                                             const Sink& sink, CooperativePacer& pacer)
{
    QList<JsonValue> record;
    for (const JsonObject& row : rows) {
        pacer.breathe();
        record.clear();
        record.reserve(columns.size());
        for (const QString& column : columns) {
            const JsonValue& value = row.value(column);
            JsonValue cell;
            if (value.isNull())
                cell = QString();
            else if (value.isArray() || value.isObject())
                cell = QString::fromUtf8(JsonWriter::write(value));
            else
                cell = value;
            record.append(csvExportSafeCell(cell));
        }
        sink(record);
    }
}

CsvExportEncoding::Record CsvExportEncoding::prepareCsvExport(const QStringList& chunks)
{
    QString text;
    qsizetype total = 0;
    for (const QString& chunk : chunks)
        total += chunk.size();
    text.reserve(total);
    for (const QString& chunk : chunks)
        text += chunk;
    const QByteArray utf8 = text.toUtf8();
    Record record;
    record.digest = CryptoPrimitives::sha256(utf8);
    record.bytes.reserve(utf8.size() + 3);
    record.bytes.append("\xEF\xBB\xBF", 3);
    record.bytes.append(utf8);
    record.fileDigest = CryptoPrimitives::sha256(record.bytes);
    return record;
}
