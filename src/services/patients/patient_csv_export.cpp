#include "services/patients/patient_csv_export.h"

#include "runtime/state_error.h"
#include "services/perf/cooperative_pacer.h"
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

PatientCsvExport::Built PatientCsvExport::build(const Stream& stream, const RequireCurrent& requireCurrent,
                                                CooperativePacer& pacer)
{
    QSet<QString> known;
    for (int pass = 0; pass < kMaximumPasses; ++pass) {
        QStringList chunks;
        QStringList columns;
        qint64 total = 0;
        bool widened = false;
        bool headerWritten = false;
        const CsvExportEncoding::Sink sink = [&chunks](const QList<JsonValue>& cells) {
            chunks.append(QStringLiteral("\r\n") + row(cells));
        };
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
            if (!headerWritten) {
                columns = QStringList(known.cbegin(), known.cend());
                // QString's ordering compares UTF-16 code units.
                std::sort(columns.begin(), columns.end());
                QList<JsonValue> header;
                header.reserve(columns.size());
                for (const QString& column : columns)
                    header.append(CsvExportEncoding::csvExportSafeCell(column));
                chunks.append(row(header));
                headerWritten = true;
            }
            CsvExportEncoding::appendPatientCsvPage(page, columns, sink, pacer);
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
            built.record = CsvExportEncoding::prepareCsvExport(chunks);
        return built;
    }
    throw StateError(QStringLiteral("patient_export_columns_unstable"));
}
