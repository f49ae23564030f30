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
    ColumnPositions positions;
    positions.locate(patient, columns);
    appendMembers(out, patient.members(), positions.at);
}

void PatientCsvExport::appendMembers(QString& out, const std::vector<JsonObject::Member>& members,
                                     const std::vector<qsizetype>& positions)
{
    for (size_t i = 0; i < positions.size(); ++i) {
        if (i)
            out += u',';
        if (positions[i] < 0)
            continue;
        const JsonValue& value = members[size_t(positions[i])].second;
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

bool PatientCsvExport::ColumnPositions::sameKeys(const JsonObject& patient) const
{
    const auto& members = patient.members();
    if (members.size() != keys.size())
        return false;
    for (size_t i = 0; i < keys.size(); ++i) {
        const QString& a = members[i].first;
        const QString& b = keys[i];
        // Rows of one read share their key texts, so the pointers usually settle it.
        if (a.size() != b.size() || (a.constData() != b.constData() && a != b))
            return false;
    }
    return true;
}

bool PatientCsvExport::ColumnPositions::takeKeys(const JsonObject& patient)
{
    if (!keys.empty() && sameKeys(patient))
        return false;
    keys.clear();
    keys.reserve(patient.members().size());
    for (const auto& member : patient.members())
        keys.push_back(member.first);
    return true;
}

void PatientCsvExport::ColumnPositions::locate(const JsonObject& patient, const QStringList& columns)
{
    if (!takeKeys(patient) && at.size() == size_t(columns.size()))
        return;
    place(patient, columns);
}

void PatientCsvExport::ColumnPositions::place(const JsonObject& patient, const QStringList& columns)
{
    const auto& members = patient.members();
    at.assign(size_t(columns.size()), -1);
    for (qsizetype c = 0; c < columns.size(); ++c)
        for (size_t m = 0; m < members.size(); ++m)
            if (members[m].first == columns[c]) {
                at[size_t(c)] = qsizetype(m);
                break;
            }
}

namespace {

// The file as it is built: the UTF-8 text of each page kept as it was encoded, both digests fed a
// page at a time, and the pages joined once at the end into bytes of exactly the right size, so
// that no step walks the whole text more than once.
struct Utf8File {
    static constexpr char kMark[] = "\xEF\xBB\xBF";
    QList<QByteArray> pages;
    qsizetype size = 3;
    Sha256Stream text;
    Sha256Stream file;

    Utf8File() { file.update(QByteArrayView(kMark, 3)); }

    // Whole records only: a page never ends inside a surrogate pair.
    void append(const QString& records)
    {
        QByteArray utf8 = records.toUtf8();
        text.update(utf8);
        file.update(utf8);
        size += utf8.size();
        pages.append(std::move(utf8));
    }

    CsvExportEncoding::Record finish()
    {
        CsvExportEncoding::Record record;
        record.digest = text.finish();
        record.fileDigest = file.finish();
        record.bytes.reserve(size);
        record.bytes.append(kMark, 3);
        for (QByteArray& page : pages) {
            record.bytes.append(page);
            page = QByteArray();
        }
        pages.clear();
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
        ColumnPositions positions;
        ColumnPositions checked;  // the keys last added to the union
        std::vector<char> changed;  // per patient of the page: keys other than the previous patient's
        qint64 total = 0;
        bool widened = false;
        bool headerWritten = false;
        stream([&](const QList<JsonObject>& page) {
            requireCurrent();
            changed.assign(size_t(page.size()), 0);
            for (qsizetype i = 0; i < page.size(); ++i) {
                const JsonObject& patient = page[i];
                if (!checked.takeKeys(patient))
                    continue;
                changed[size_t(i)] = 1;
                for (const auto& [key, value] : patient) {
                    (void)value;
                    if (!known.contains(key)) {
                        known.insert(key);
                        widened = headerWritten;
                    }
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
                    if (i)
                        records += u',';
                    appendCellText(records, columns[i], CsvExportEncoding::needsFormulaGuard(columns[i]));
                }
                headerWritten = true;
            }
            // Rows are separated by CR LF; the header is the first record.
            // The patients are written in the order the union saw them, so a patient whose keys
            // are the previous patient's reads its cells from the positions already found.
            for (qsizetype i = 0; i < page.size(); ++i) {
                const JsonObject& patient = page[i];
                pacer.breathe();
                records += QLatin1StringView("\r\n");
                if (changed[size_t(i)] || positions.at.size() != size_t(columns.size()))
                    positions.place(patient, columns);
                appendMembers(records, patient.members(), positions.at);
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
