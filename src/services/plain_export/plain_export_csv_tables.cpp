/*
 * Writes an exported table as a CSV file inside the plain archive, either whole or narrowed to one
 * patient. The catalogue says which columns to select, how rows are tied to a patient and which
 * column orders the paging; writeCsvToSink turns that into queries and walks the rows a page at a
 * time. On the way a cell can be decompressed, marked as plain text for spreadsheets and quoted,
 * and the finished record goes through a size-bounded writer that wipes each piece it is given.
 * Row counts and the names of absent tables go back through the caller's containers.
 */
#include "services/plain_export/plain_export_csv_tables.h"

#include "services/compression_engine.h"

#include "runtime/format_error.h"
#include "runtime/number_text.h"
#include "runtime/state_error.h"
#include "services/compression_engine.h"
#include "services/plain_export/plain_export_data_exception.h"
#include "services/plain_export/plain_zip_archive_sink.h"
#include "storage/database.h"
#include "storage/sql_error.h"
#include "storage/sql_row.h"

#include <QFile>
#include <cstring>

namespace {

// Relies on SQLite's wording. A missing column reads "no such column", which does not match and so
// is treated as a real failure by writeCsvToSink.
bool isMissingTable(const SqlError& e) { return e.message().contains(QLatin1String("no such table")); }

// Names the columns whose all-digit text keeps its leading zeros in spreadsheetSafe. The _id
// suffix also takes in target_id, sync_id and national_id.
bool isIdentifierColumn(const QString& column)
{
    return column == QLatin1String("id") || column.endsWith(QLatin1String("_id")) || column == QLatin1String("patientId")
        || column == QLatin1String("patient_number") || column == QLatin1String("invoiceNo");
}

QString placeholders(qsizetype n)
{
    QStringList marks;
    for (qsizetype i = 0; i < n; ++i)
        marks.append(QStringLiteral("?"));
    return marks.join(QLatin1Char(','));
}

void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        std::memset(bytes.data(), 0, size_t(bytes.size()));
}

// Counts what goes into one file and refuses a piece that would take it past the bound.
struct BoundedFile {
    QFile& out;
    qint64 written = 0;
    void append(QByteArray& piece)
    {
        // Tested before anything is written, so a refused piece leaves no partial record behind; a
        // piece that lands exactly on the bound is accepted. Whichever way append ends, the piece
        // has been wiped, so a caller cannot use it again.
        if (written + piece.size() > PlainExportCsvTables::kMaxFileBytes) {
            wipe(piece);
            throw FormatError(QStringLiteral("plain_export_archive_size_limit"));
        }
        qsizetype done = 0;
        while (done < piece.size()) {
            const qint64 n = out.write(piece.constData() + done, piece.size() - done);
            if (n <= 0) {
                wipe(piece);
                throw StateError(QStringLiteral("plain_export_scratch_write_failed"));
            }
            done += n;
        }
        written += piece.size();
        wipe(piece);
    }
};

// Null and empty text both come out as an empty field, so the CSV does not tell them apart.
// compareExportCursor also uses this form whenever its two values are not both numbers.
QString fieldText(const SqlValue& value)
{
    switch (value.type()) {
    case SqlValue::Type::Null:
        return QString();
    case SqlValue::Type::Integer:
        return NumberText::integerText(value.integer());
    case SqlValue::Type::Real:
        return NumberText::realText(value.real());
    case SqlValue::Type::Text:
        return value.text();
    case SqlValue::Type::Blob:
        // The patient store keeps its long texts compressed; a blob that is no compressed text
        // is written as its UTF-8.
        try {
            return CompressionEngine::decompressTextStrict(value.blob());
        } catch (const FormatError&) {
            return QString::fromUtf8(value.blob());
        }
    }
    return QString();
}

// A patient's long texts (address, e-mail, history, notes, ...) are stored compressed: the
// file carries the text itself. A blob that does not inflate stays as stored.
SqlValue storedText(const PlainExportCsvTables::Table& table, const SqlValue& value)
{
    // Runs ahead of spreadsheetSafe, which looks only at text values: a patient note stored
    // compressed that begins with = has to be text by then to get its apostrophe.
    if (value.type() != SqlValue::Type::Blob || table.name != QLatin1String("patients"))
        return value;
    try {
        return SqlValue(CompressionEngine::decompressTextStrict(value.blob()));
    } catch (...) {
        return value;
    }
}

}  // namespace

const QList<PlainExportCsvTables::Table>& PlainExportCsvTables::catalogue()
{
    // Each table lists its name, columns, patient column, paging column and README sentence, and
    // the README follows this order. Names are pasted into SQL unquoted and reused as the CSV
    // header. The paging column must be among the listed columns, since its value is taken from
    // the selected row. Its values need to be unique: the next page asks for greater values only,
    // so a duplicate split across a page edge would be left out. Each table also needs a
    // deleted_at column, though it is not exported.
    static const QList<Table> tables = {
        {QStringLiteral("patients"),
         {QStringLiteral("patient_number"), QStringLiteral("patient_name"), QStringLiteral("mobile_number"),
          QStringLiteral("gender"), QStringLiteral("date_of_birth"), QStringLiteral("age"), QStringLiteral("blood_group"),
          QStringLiteral("locality"), QStringLiteral("city"), QStringLiteral("pincode"), QStringLiteral("allergies"),
          QStringLiteral("no_known_drug_allergies"), QStringLiteral("retention_profile"), QStringLiteral("retention_hold"),
          QStringLiteral("created_at"), QStringLiteral("updated_at"), QStringLiteral("display_number"),
          QStringLiteral("contact_number"), QStringLiteral("secondary_mobile"), QStringLiteral("email_address"),
          QStringLiteral("address"), QStringLiteral("national_id"), QStringLiteral("abha_number"),
          QStringLiteral("abha_address"), QStringLiteral("anniversary_date"), QStringLiteral("referred_by"),
          QStringLiteral("groups"), QStringLiteral("diagnosis"), QStringLiteral("medical_history"),
          QStringLiteral("remarks"), QStringLiteral("patient_notes"), QStringLiteral("profile_photo_path")},
         QStringLiteral("patient_number"), QStringLiteral("patient_number"),
         QStringLiteral("One row per patient. Every detail given at registration and since is here, the street address, "
                        "the medical history and the notes included. patient_number is the identifier every other file "
                        "refers to. no_known_drug_allergies is 1 when the doctor recorded that there are none, which is "
                        "different from allergies being blank because nobody asked. national_id holds only the last "
                        "four digits, which is all the clinic keeps.")},
        {QStringLiteral("appointments"),
         {QStringLiteral("id"), QStringLiteral("patient_id"), QStringLiteral("patient_name"),
          QStringLiteral("appointment_date"), QStringLiteral("appointment_time"), QStringLiteral("status"),
          QStringLiteral("notes"), QStringLiteral("note_subjective"), QStringLiteral("note_objective"),
          QStringLiteral("note_assessment"), QStringLiteral("note_plan"), QStringLiteral("note_signed_at"),
          QStringLiteral("note_signed_by"), QStringLiteral("created_at"), QStringLiteral("note_addenda"),
          QStringLiteral("consultation_mode"), QStringLiteral("token_number"), QStringLiteral("updated_at")},
         QStringLiteral("patient_id"), QStringLiteral("id"),
         QStringLiteral("One row per visit. The note_ columns are the clinical note; a non-empty note_signed_at means "
                        "the note was signed and locked, and note_signed_by names who signed it. note_addenda lists "
                        "what was added to a signed note afterwards, each with its text, who added it and when.")},
        {QStringLiteral("bills"),
         {QStringLiteral("id"), QStringLiteral("patientId"), QStringLiteral("patientName"), QStringLiteral("invoiceNo"),
          QStringLiteral("amount"), QStringLiteral("description"), QStringLiteral("date"), QStringLiteral("status"),
          QStringLiteral("paymentMode")},
         QStringLiteral("patientId"), QStringLiteral("id"),
         QStringLiteral("One row per bill. Amounts are as recorded, in rupees.")},
        {QStringLiteral("local_documents"),
         {QStringLiteral("id"), QStringLiteral("patient_id"), QStringLiteral("file_name"), QStringLiteral("doc_type"),
          QStringLiteral("file_path"), QStringLiteral("file_content"), QStringLiteral("search_tags"),
          QStringLiteral("created_at")},
         QStringLiteral("patient_id"), QStringLiteral("id"),
         QStringLiteral("One row per attached file. file_path is relative to the documents folder in an individual "
                        "patient archive.")},
        {QStringLiteral("star_ratings"),
         {QStringLiteral("id"), QStringLiteral("patient_id"), QStringLiteral("patient_name"),
          QStringLiteral("patient_phone"), QStringLiteral("rating"), QStringLiteral("rated_at"),
          QStringLiteral("updated_at")},
         QStringLiteral("patient_id"), QStringLiteral("id"),
         QStringLiteral("One row per patient rating. patient_id identifies the patient; rating is the recorded star "
                        "value.")},
        {QStringLiteral("message_logs"),
         {QStringLiteral("id"), QStringLiteral("sync_id"), QStringLiteral("target_id"), QStringLiteral("message_type"),
          QStringLiteral("message_text"), QStringLiteral("status"), QStringLiteral("sent_at"),
          QStringLiteral("updated_at")},
         QStringLiteral("target_id"), QStringLiteral("id"),
         QStringLiteral("One row per outbound message. target_id preserves the original target: a patient identifier "
                        "for direct messages or an appointment ID when the appointment belongs to this patient.")},
    };
    return tables;
}

// A leading =, +, -, @, tab or carriage return can make a spreadsheet treat a cell as a formula,
// so such text gets an apostrophe in front: =1+1 becomes '=1+1. Only text is touched: the number
// -5 stays -5, while the text -5 becomes '-5.
SqlValue PlainExportCsvTables::spreadsheetSafe(const SqlValue& value, const QString& column)
{
    if (value.type() != SqlValue::Type::Text || value.text().isEmpty())
        return value;
    const QString& text = value.text();
    const QChar first = text.front();
    if (first == QLatin1Char('=') || first == QLatin1Char('+') || first == QLatin1Char('-') || first == QLatin1Char('@')
        || first == QLatin1Char('\t') || first == QLatin1Char('\r'))
        return SqlValue(QStringLiteral("'") + text);
    // Spreadsheets drop leading zeros from numbers. In an identifier column 007 becomes '007; a
    // lone 0, 0A7, or 007 in a notes column stays as it is.
    if (isIdentifierColumn(column) && text.size() >= 2 && first == QLatin1Char('0')) {
        bool digits = true;
        for (QChar c : text)
            digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        if (digits)
            return SqlValue(QStringLiteral("'") + text);
    }
    return value;
}

// Tells where next stands relative to previous: 5 then 9 gives 1, equal values give 0, 9 then 5
// gives -1. Paging goes on only for 1.
int PlainExportCsvTables::compareExportCursor(const SqlValue& previous, const SqlValue& next)
{
    const auto numeric = [](const SqlValue& v) {
        return v.type() == SqlValue::Type::Integer || v.type() == SqlValue::Type::Real;
    };
    if (numeric(previous) && numeric(next)) {
        // Integers are compared as such because a double cannot tell all integers above 2^53
        // apart; toReal is used once a real is involved.
        if (previous.type() == SqlValue::Type::Integer && next.type() == SqlValue::Type::Integer)
            return next.integer() < previous.integer() ? -1 : next.integer() > previous.integer() ? 1 : 0;
        const double a = previous.toReal(), b = next.toReal();
        return b < a ? -1 : b > a ? 1 : 0;
    }
    const int c = QString::compare(fieldText(next), fieldText(previous), Qt::CaseSensitive);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

QByteArray PlainExportCsvTables::encodeRecord(const QList<SqlValue>& values)
{
    QString line;
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i > 0)
            line.append(QLatin1Char(','));
        QString text = fieldText(values[i]);
        // Quotes are doubled inside a quoted field, so a, "b" is written as "a, ""b""". A space at
        // either end also forces quoting, so that a reader which trims bare fields keeps it.
        const bool quote = text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('\n'))
            || text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('"'))
            || (!text.isEmpty() && (text.front() == QLatin1Char(' ') || text.back() == QLatin1Char(' ')));
        if (quote) {
            text.replace(QLatin1Char('"'), QStringLiteral("\"\""));
            line.append(QLatin1Char('"')).append(text).append(QLatin1Char('"'));
        } else {
            line.append(text);
        }
    }
    QByteArray bytes = line.toUtf8();
    line.fill(QChar(u'\0'));
    return bytes;
}

void PlainExportCsvTables::writeCsvToSink(PlainZipArchiveSink& sink, Database& db, const Table& table,
                                          QSet<QString>& missingTables, QMap<QString, qint64>& rowCounts,
                                          const std::optional<QStringList>& patientValues,
                                          const std::function<QString(const QString&)>& presentPath)
{
    const QString select = QStringLiteral("SELECT ") + table.columns.join(QStringLiteral(", ")) + QStringLiteral(" FROM ")
        + table.name;
    // Builds the WHERE text with its bound values, in matching order. No patientValues means the
    // whole table apart from deleted rows. The widened form also accepts a message whose target_id
    // is the id of one of the patient's live appointments; its IN list occurs twice, so two values
    // a and b are bound as a, b, a, b. That form names message_logs directly and fits no other
    // table.
    const auto clauseFor = [&](bool widened) -> std::pair<QString, QList<SqlValue>> {
        if (!patientValues)
            return {QStringLiteral("deleted_at IS NULL"), {}};
        QList<SqlValue> args;
        for (const QString& v : *patientValues)
            args.append(SqlValue(v));
        const QString in = QStringLiteral("UPPER(TRIM(") + table.patientColumn + QStringLiteral(")) IN (")
            + placeholders(patientValues->size()) + QStringLiteral(")");
        if (!widened)
            return {QStringLiteral("deleted_at IS NULL AND ") + in, args};
        QList<SqlValue> twice = args;
        twice.append(args);
        return {QStringLiteral("deleted_at IS NULL AND (") + in
                    + QStringLiteral(" OR EXISTS (SELECT 1 FROM appointments a WHERE a.deleted_at IS NULL AND a.id = "
                                     "message_logs.target_id AND UPPER(TRIM(a.patient_id)) IN (")
                    + placeholders(patientValues->size()) + QStringLiteral(")))"),
                twice};
    };

    const int cursorIndex = int(table.columns.indexOf(table.cursorColumn));
    qint64 rows = 0;
    bool missing = false;
    // The lambda changes rows and missing by reference, and both are read right after the call, so
    // it has to have run by the time addGeneratedFile returns.
    sink.addGeneratedFile(table.entryName(), [&](QFile& out) {
        BoundedFile file{out};
        QByteArray bom("\xEF\xBB\xBF", 3);
        file.append(bom);
        // No line end follows the header, as each record brings its own CRLF in front. An empty
        // table thus gives the byte order mark and the header alone, and the last line has no line
        // end.
        QByteArray header = table.columns.join(QLatin1Char(',')).toUtf8();
        file.append(header);

        bool widened = patientValues.has_value() && table.name == QLatin1String("message_logs");
        // Goes round a second time only when the widened query had to be given up; every other
        // path returns or throws.
        for (;;) {
            const auto [clause, args] = clauseFor(widened);
            try {
                const QList<SqlRow> top = db.query(select + QStringLiteral(" WHERE ") + clause + QStringLiteral(" ORDER BY ")
                                                       + table.cursorColumn + QStringLiteral(" DESC LIMIT 1"),
                                                   args);
                if (top.isEmpty())
                    return;
                // The greatest cursor value at the start is the upper limit for the pages, so rows
                // added beyond it meanwhile are left out and the walk ends.
                const SqlValue boundary = top.front().at(cursorIndex);
                std::optional<SqlValue> cursor;
                for (;;) {
                    QList<SqlValue> pageArgs = args;
                    QString where = QStringLiteral("(") + clause + QStringLiteral(") AND ") + table.cursorColumn
                        + QStringLiteral(" <= ?");
                    pageArgs.append(boundary);
                    if (cursor) {
                        where += QStringLiteral(" AND ") + table.cursorColumn + QStringLiteral(" > ?");
                        pageArgs.append(*cursor);
                    }
                    const QList<SqlRow> page =
                        db.query(select + QStringLiteral(" WHERE ") + where + QStringLiteral(" ORDER BY ")
                                     + table.cursorColumn + QStringLiteral(" ASC LIMIT ") + QString::number(kPageRows),
                                 pageArgs);
                    if (page.isEmpty())
                        return;
                    for (const SqlRow& row : page) {
                        QList<SqlValue> values;
                        for (int c = 0; c < table.columns.size(); ++c) {
                            const SqlValue& cell = row.at(c);
                            if (presentPath && table.columns[c] == QLatin1String("file_path")
                                && cell.type() == SqlValue::Type::Text)
                                values.append(spreadsheetSafe(SqlValue(presentPath(cell.toText())), table.columns[c]));
                            else
                                values.append(spreadsheetSafe(storedText(table, cell), table.columns[c]));
                        }
                        QByteArray record = QByteArrayLiteral("\r\n") + encodeRecord(values);
                        file.append(record);
                        ++rows;
                    }
                    const SqlValue last = page.back().at(cursorIndex);
                    // After a null the next > test would match nothing, and a value not greater
                    // than the last cursor would bring rows round again, so either one ends the
                    // export rather than giving a short or repeated file.
                    if (last.isNull() || (cursor && compareExportCursor(*cursor, last) <= 0))
                        throw StateError(QStringLiteral("plain_export_cursor_made_no_progress"));
                    cursor = last;
                    if (page.size() < kPageRows)
                        return;
                }
            } catch (const SqlError& e) {
                if (!isMissingTable(e))
                    throw PlainExportDataException();
                // Restarting is allowed only while no row has been written, or rows would appear
                // twice; the file then holds just the mark and header. If message_logs itself is
                // absent, the narrower query fails as well and the table is marked missing.
                if (widened && rows == 0) {
                    // An older database without appointments: the direct messages alone.
                    widened = false;
                    continue;
                }
                missing = true;
                return;
            }
        }
    });
    // Recorded for a missing table too, so the README still finds its entry, with 0 when no row
    // was written.
    rowCounts.insert(table.entryName(), rows);
    if (missing)
        missingTables.insert(table.name);
}
