#include "services/patients/patient_csv_export.h"

#include "runtime/json_writer.h"
#include "runtime/state_error.h"
#include "services/perf/cooperative_pacer.h"
#include "services/security/sha256_stream.h"
#include "utils/value_text.h"

#include <QSet>
#include <algorithm>

namespace {

// Each pass can only widen the header, by at least one key; a clinic's patients carry a
// few dozen keys, so more passes than this mean the patients are changing under the export.
constexpr int kMaximumPasses = 16;

bool needsQuotes(const QString& text)
{
    if (text.isEmpty())
        return false;
    if (text.front() == u' ' || text.back() == u' ')
        return true;
    for (const QChar c : text)
        if (c == u',' || c == u'\n' || c == u'\r' || c == u'"')
            return true;
    return false;
}

}  // namespace

QString PatientCsvExport::cellText(const JsonValue& value)
{
    const QString text = ValueText::of(value);
    if (!needsQuotes(text))
        return text;
    QString quoted;
    quoted.reserve(text.size() + 2);
    quoted += u'"';
    for (const QChar c : text) {
        if (c == u'"')
            quoted += u'"';
        quoted += c;
    }
    quoted += u'"';
    return quoted;
}

QString PatientCsvExport::row(const QList<JsonValue>& cells)
{
    QString out;
    for (qsizetype i = 0; i < cells.size(); ++i) {
        if (i)
            out += u',';
        out += cellText(cells[i]);
    }
    return out;
}

void PatientCsvExport::appendCellText(QString& out, QStringView text, bool guard)
{
    // cellText of the guarded text, written in place: the apostrophe never needs quotes, and
    // a guarded text is never empty.
    bool quote = !text.isEmpty() && ((!guard && text.front() == u' ') || text.back() == u' ');
    for (qsizetype i = 0; !quote && i < text.size(); ++i) {
        const QChar c = text[i];
        quote = c == u',' || c == u'\n' || c == u'\r' || c == u'"';
    }
    if (quote)
        out += u'"';
    if (guard)
        out += u'\'';
    if (!quote) {
        out += text;
        return;
    }
    qsizetype from = 0;
    for (qsizetype i = 0; i < text.size(); ++i)
        if (text[i] == u'"') {
            out += text.sliced(from, i + 1 - from);
            out += u'"';
            from = i + 1;
        }
    out += text.sliced(from);
    out += u'"';
}

void PatientCsvExport::appendRecord(QString& out, const JsonObject& patient, const QStringList& columns)
{
    for (qsizetype i = 0; i < columns.size(); ++i) {
        if (i)
            out += u',';
        const JsonValue* value = patient.find(columns[i]);
        if (!value || value->isNull())
            continue;
        if (const QString* text = value->stringPtr()) {
            appendCellText(out, *text, CsvExportEncoding::needsFormulaGuard(*text));
        } else if (value->isArray() || value->isObject()) {
            const QString text = QString::fromUtf8(JsonWriter::write(*value));
            appendCellText(out, text, CsvExportEncoding::needsFormulaGuard(text));
        } else {
            appendCellText(out, ValueText::of(*value), false);  // numbers and booleans are not guarded
        }
    }
}

namespace {

// The file as it is built: the UTF-8 text behind the byte order mark, both digests fed a page
// at a time, so that no step at the end walks the whole text at once.
struct Utf8File {
    QByteArray bytes{"\xEF\xBB\xBF", 3};
    Sha256Stream text;
    Sha256Stream file;

    Utf8File() { file.update(bytes); }

    // Whole records only: a page never ends inside a surrogate pair.
    void append(const QString& records)
    {
        const QByteArray utf8 = records.toUtf8();
        text.update(utf8);
        file.update(utf8);
        bytes.append(utf8);
    }

    CsvExportEncoding::Record finish()
    {
        CsvExportEncoding::Record record;
        record.digest = text.finish();
        record.fileDigest = file.finish();
        record.bytes = std::move(bytes);
        return record;
    }
};

}  // namespace

PatientCsvExport::Built PatientCsvExport::build(const Stream& stream, const RequireCurrent& requireCurrent,
                                                CooperativePacer& pacer)
{
    QSet<QString> known;
    for (int pass = 0; pass < kMaximumPasses; ++pass) {
        Utf8File file;
        QString records;
        QStringList columns;
        qint64 total = 0;
        bool widened = false;
        bool headerWritten = false;
        stream([&](const QList<JsonObject>& page) {
            requireCurrent();
            for (const JsonObject& patient : page)
                for (const auto& [key, value] : patient) {
                    (void)value;
                    if (!known.contains(key)) {
                        known.insert(key);
                        widened = headerWritten;
                    }
                }
            if (widened)
                return false;
            records.clear();
            if (!headerWritten) {
                columns = QStringList(known.cbegin(), known.cend());
                // QString's ordering compares UTF-16 code units.
                std::sort(columns.begin(), columns.end());
                for (qsizetype i = 0; i < columns.size(); ++i) {
                    if (i)
                        records += u',';
                    appendCellText(records, columns[i], CsvExportEncoding::needsFormulaGuard(columns[i]));
                }
                headerWritten = true;
            }
            // Rows are separated by CR LF; the header is the first record.
            for (const JsonObject& patient : page) {
                pacer.breathe();
                records += QLatin1StringView("\r\n");
                appendRecord(records, patient, columns);
            }
            file.append(records);
            requireCurrent();
            total += page.size();
            return true;
        });
        if (widened)
            continue;
        Built built;
        built.patients = total;
        built.columns = columns;
        if (total > 0)
            built.record = file.finish();
        return built;
    }
    throw StateError(QStringLiteral("patient_export_columns_unstable"));
}
