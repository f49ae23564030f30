#include "services/patients/patient_csv_export.h"

#include "runtime/json_writer.h"
#include "runtime/state_error.h"
#include "services/perf/cooperative_pacer.h"
#include "services/security/sha256_stream.h"
#include "utils/value_text.h"

#include <QSet>
#include <algorithm>
#include <charconv>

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
    const PatientMemberPage page = PatientMemberPage::fromMaps({patient});
    QHash<QString, qsizetype> columnIndex;
    for (qsizetype c = 0; c < columns.size(); ++c)
        columnIndex.insert(columns[c], c);
    ColumnPositions positions;
    positions.takeKeys(page.keys(0));
    positions.place(columnIndex, columns.size());
    appendValues(out, page.values(0), positions.at);
}

void PatientCsvExport::appendValues(QString& out, const JsonValue* values, const std::vector<qsizetype>& positions)
{
    for (size_t i = 0; i < positions.size(); ++i) {
        if (i)
            out += u',';
        if (positions[i] < 0)
            continue;
        const JsonValue& value = values[positions[i]];
        if (value.isNull())
            continue;
        if (const QString* text = value.stringPtr()) {
            appendCellText(out, *text, CsvExportEncoding::needsFormulaGuard(*text));
        } else if (value.isArray() || value.isObject()) {
            const QString text = QString::fromUtf8(JsonWriter::write(value));
            appendCellText(out, text, CsvExportEncoding::needsFormulaGuard(text));
        } else if (value.isInteger()) {
            // ValueText's decimal digits, without a text of their own: never quoted nor guarded.
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, value.toInteger()).ptr;
            out += QLatin1StringView(digits, end - digits);
        } else {
            appendCellText(out, ValueText::of(value), false);  // numbers and booleans are not guarded
        }
    }
}

bool PatientCsvExport::ColumnPositions::takeKeys(const PatientMemberPage::Keys& patientKeys)
{
    if (seen == &patientKeys)
        return false;
    seen = &patientKeys;
    bool same = held && keys.size() == patientKeys.size();
    for (size_t i = 0; same && i < keys.size(); ++i) {
        const QString& a = patientKeys[i];
        const QString& b = keys[i];
        // The shapes of one read share their key texts, so the pointers usually settle it.
        same = a.size() == b.size() && (a.constData() == b.constData() || a == b);
    }
    if (same)
        return false;
    keys = patientKeys;
    held = true;
    at.clear();
    return true;
}

void PatientCsvExport::ColumnPositions::place(const QHash<QString, qsizetype>& columnIndex, qsizetype columns)
{
    at.assign(size_t(columns), -1);
    for (size_t m = 0; m < keys.size(); ++m) {
        const auto found = columnIndex.constFind(keys[m]);
        if (found != columnIndex.cend() && at[size_t(*found)] < 0)
            at[size_t(*found)] = qsizetype(m);
    }
}

namespace {

// The file as it is built: one buffer, the byte order mark and then each page's UTF-8 appended as
// it is encoded, both digests fed a page at a time, so that no step walks the whole text more
// than once and the file is written from that buffer as it stands.
struct Utf8File {
    static constexpr char kMark[] = "\xEF\xBB\xBF";
    QByteArray bytes;
    Sha256Stream text;
    Sha256Stream file;

    Utf8File()
    {
        bytes.append(kMark, 3);
        file.update(QByteArrayView(kMark, 3));
    }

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
        bytes.squeeze();
        record.bytes = std::move(bytes);
        bytes = QByteArray();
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
        QHash<QString, qsizetype> columnIndex;
        ColumnPositions positions;
        ColumnPositions checked;  // the keys last added to the union
        qint64 total = 0;
        bool widened = false;
        bool headerWritten = false;
        stream([&](const PatientMemberPage& page) {
            requireCurrent();
            // A page's shapes live as long as the page: a list seen on an earlier page may share
            // an address with another one now.
            checked.seen = positions.seen = nullptr;
            for (qsizetype i = 0; i < page.size(); ++i) {
                if (!checked.takeKeys(page.keys(i)))
                    continue;
                for (const QString& key : checked.keys)
                    if (!known.contains(key)) {
                        known.insert(key);
                        widened = headerWritten;
                    }
            }
            if (widened)
                return false;
            records.resize(0);  // keeps the buffer of the last page
            if (!headerWritten) {
                columns = QStringList(known.cbegin(), known.cend());
                // QString's ordering compares UTF-16 code units.
                std::sort(columns.begin(), columns.end());
                for (qsizetype i = 0; i < columns.size(); ++i) {
                    columnIndex.insert(columns[i], i);
                    if (i)
                        records += u',';
                    appendCellText(records, columns[i], CsvExportEncoding::needsFormulaGuard(columns[i]));
                }
                headerWritten = true;
            }
            // Rows are separated by CR LF; the header is the first record. A patient whose keys
            // are the previous patient's reads its cells from the positions already found.
            for (qsizetype i = 0; i < page.size(); ++i) {
                pacer.breathe();
                records += QLatin1StringView("\r\n");
                if (positions.takeKeys(page.keys(i)) || positions.at.size() != size_t(columns.size()))
                    positions.place(columnIndex, columns.size());
                appendValues(records, page.values(i), positions.at);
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
