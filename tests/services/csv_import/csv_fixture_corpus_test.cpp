// End-to-end fixtures: files written by the test, read back through the file source,
// the decoder, the dialect analysis, the proposer, the parser and the normaliser.
#include "services/csv_import/csv_decode_exception.h"
#include "services/csv_import/csv_dialect_analyzer.h"
#include "services/csv_import/csv_import_limits.h"
#include "services/csv_import/csv_text_decoder.h"
#include "services/csv_import/file_csv_byte_source.h"
#include "services/csv_import/patient_csv_mapper.h"
#include "services/csv_import/patient_csv_normalizer.h"
#include "services/csv_import/streaming_csv_parser.h"

#include "csv_test_support.h"
#include "support/thrown_message.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using F = PatientCsvField;

// The fixed date ages are counted from. On 11 May 2026 a patient born on 12 May 1990 is still 35,
// one day short of 36, while one born on 4 March 1985 is 41.
const Instant kReference = Instant::fromUtc(2026, 5, 11, 6, 0, 0);

// Writes each UTF-16 unit with the low byte first, behind the mark FF FE if asked. "A" becomes 41
// 00.
QByteArray utf16le(const QString& text, bool mark)
{
    QByteArray out = mark ? QByteArray("\xFF\xFE") : QByteArray();
    for (const QChar c : text) {
        out.append(char(c.unicode() & 0xFF));
        out.append(char(c.unicode() >> 8));
    }
    return out;
}

// What one pass of the pipeline saw.
struct PipelineResult {
    CsvEncodingKind encoding = CsvEncodingKind::utf8;
    // Empty when the encoding was settled without a remark for the user.
    std::optional<QString> note;
    CsvDialect dialect;
    QList<CsvMappingProposal> proposals;
    // Holds record and issue events in the order they arrived. In a run with keepAllEvents off,
    // the records are left out and the issues stay.
    QStringList events;  // every event, described
    std::vector<NormalizedPatientCandidate> candidates;
    // Counts parsed records even when their descriptions are not kept.
    std::int64_t records = 0;
};

class FixtureCorpus : public ::testing::Test {
protected:
    // Returns the path after the local QFile has been destroyed, which closes it, so the bytes are
    // written out before anything reads them. EXPECT_TRUE is used because ASSERT_TRUE cannot stand
    // in a function that returns a value.
    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString path = _dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }

    static std::shared_ptr<FileCsvByteSource> fileSource(const QString& path)
    {
        // The size is measured here, when the source is made, and handed over with the path and
        // the display name.
        return std::make_shared<FileCsvByteSource>(path, QFileInfo(path).fileName(), QFileInfo(path).size());
    }

    // The analysis sample: at most 524,288 characters, ending after the 225th line
    // break outside double quotes.
    static QString readSample(CsvTextStream& text)
    {
        QString sample;
        QString chunk;
        bool inQuotes = false;
        int breaks = 0;
        while (text.next(chunk)) {
            for (qsizetype i = 0; i < chunk.size(); ++i) {
                const QChar c = chunk[i];
                // Tested before the append, so the sample can reach the limit but not pass it.
                if (sample.size() >= CsvImportLimits::analysisSampleCharacters)
                    return sample;
                sample.append(c);
                // A doubled quote inside a cell flips the flag twice and leaves it as it was. Line
                // breaks inside quotes are not counted, and a CR with its LF next to it in the
                // chunk counts once, at the LF.
                if (c == u'"')
                    inQuotes = !inQuotes;
                else if (!inQuotes && (c == u'\n' || (c == u'\r' && (i + 1 >= chunk.size() || chunk[i + 1] != u'\n'))))
                    if (++breaks == CsvImportLimits::analysisSampleLineBreaks)
                        return sample;
            }
        }
        return sample;
    }

    // Proposals with a destination become confirmed mappings (first column wins a
    // field); name parts are composed into the patient name.
    static QList<CsvColumnMapping> mappingsFrom(const QList<CsvMappingProposal>& proposals)
    {
        QList<CsvColumnMapping> mappings;
        QList<int> nameParts;
        QSet<int> used;
        for (const CsvMappingProposal& p : proposals) {
            // A column without a destination is dropped unless the patient name is its one
            // alternative, which marks it as a part of a name.
            if (!p.destination) {
                if (p.alternatives == QList<F>{F::patientName})
                    nameParts << p.sourceIndex;
                continue;
            }
            // Two mappings to one field would compete, so later columns proposed for the same
            // field are skipped.
            if (used.contains(int(*p.destination)))
                continue;
            used.insert(int(*p.destination));
            CsvColumnMapping m;
            m.destination = *p.destination;
            m.sourceIndexes = {p.sourceIndex};
            // Takes the place of the user's confirmation, since no one answers in a test.
            m.confirmed = true;
            mappings << m;
        }
        // Parts are joined only if no column gave the whole name. "First Name" and "Last Name" at
        // columns 0 and 1 give the source indexes 0 and 1, and the cells "Asha" and "Rao" become
        // "Asha Rao".
        if (!nameParts.isEmpty() && !used.contains(int(F::patientName))) {
            CsvColumnMapping m;
            m.destination = F::patientName;
            m.sourceIndexes = nameParts;
            m.composed = true;
            m.confirmed = true;
            mappings << m;
        }
        return mappings;
    }

    // Runs the pipeline in two passes over one file: a bounded sample for encoding, dialect and
    // proposals, then the whole file for parsing and normalising. A confirmed dialect or a list of
    // mappings takes the place of what the first pass worked out.
    static PipelineResult run(const QString& path, std::optional<CsvDialect> confirmed = std::nullopt,
                              QList<CsvColumnMapping> mappings = {}, bool keepAllEvents = true)
    {
        PipelineResult r;
        const CsvTextDecoder decoder;
        const auto src = fileSource(path);
        {
            // The block ends the analysis stream's life before the same source is opened again for
            // the full read.
            CsvDecodedStream analysis = decoder.open(src, CsvCancellationToken());
            r.encoding = analysis.encoding;
            r.note = analysis.note;
            const QString sample = readSample(*analysis.text);
            r.dialect = CsvDialectAnalyzer().analyze(sample);
            // The confirmed dialect governs the proposals and the full parse, while the result
            // keeps the analyzer's own guess for the tests to look at.
            const CsvDialect d = confirmed.value_or(r.dialect);
            auto sampleEvents =
                StreamingCsvParser().parse(CsvTextStream::fromText(sample), d, CsvCancellationToken());
            QList<QStringList> rows;
            CsvParseEvent e;
            // The row count is tested first, so no event is taken once enough rows are in hand.
            // Issues in the sample are skipped, since they have no cells to judge.
            while (rows.size() < CsvImportLimits::sampleRowsForProposals && sampleEvents->next(e)) {
                if (const auto* rec = std::get_if<CsvRecordEvent>(&e))
                    rows << rec->record.cells;
            }
            // Names come from the dialect in use, so columns without a header are proposed under
            // their generated names.
            QStringList names;
            for (const CsvHeaderCandidate& h : d.headers)
                names << h.displayName;
            r.proposals = PatientCsvMapper().propose(names, rows);
        }
        if (mappings.isEmpty())
            mappings = mappingsFrom(r.proposals);
        PatientCsvNormalizationOptions options;
        // Marks the day and month order as settled. With the rest of the options left as they are,
        // 12/05/1990 is read day first and becomes 1990-05-12.
        options.dateOrderConfirmed = true;
        options.referenceDateUtc = kReference;
        // Decodes from the beginning again, because the first pass stopped at the end of its
        // sample.
        CsvDecodedStream staging = decoder.open(src, CsvCancellationToken());
        // The text stream is moved into the parser, so staging.text must not be used after this
        // call.
        auto events = StreamingCsvParser().parse(std::move(staging.text), confirmed.value_or(r.dialect),
                                                 CsvCancellationToken());
        const PatientCsvNormalizer normalizer;
        CsvParseEvent e;
        while (events->next(e)) {
            if (const auto* rec = std::get_if<CsvRecordEvent>(&e)) {
                ++r.records;
                r.candidates.push_back(normalizer.normalizeRecord(rec->record, mappings, options));
                // Large runs skip the description of records to save memory; each record has
                // already been counted and normalised by this point.
                if (!keepAllEvents)
                    continue;
            }
            if (keepAllEvents || !std::holds_alternative<CsvRecordEvent>(e))
                r.events << csvtest::describe(e);
        }
        return r;
    }

    // Lists the proposed fields in column order; an empty entry is a column without a destination,
    // such as a part of a name.
    static QList<std::optional<F>> destinations(const PipelineResult& r)
    {
        QList<std::optional<F>> out;
        for (const CsvMappingProposal& p : r.proposals)
            out << p.destination;
        return out;
    }

    static QStringList displayNames(const CsvDialect& d)
    {
        QStringList out;
        for (const CsvHeaderCandidate& h : d.headers)
            out << h.displayName;
        return out;
    }

    // Gives each test its own directory, which Qt removes together with the fixture.
    QTemporaryDir _dir;
};

TEST_F(FixtureCorpus, Utf8WithMarkAndCrlf)
{
    // The second row holds three awkward values: a phone number in the ="..." form, a date with
    // the year first, and an address without a dot in its domain.
    const QByteArray text = "\xEF\xBB\xBF"
                            "Patient Name,Mobile No.,DOB,Gender,Email\r\n"
                            "Asha Rao,98765 43210,12/05/1990,F,asha@example.in\r\n"
                            "Ravi Kumar,=\"09123456789\",1985-03-04,male,ravi@example\r\n";
    const PipelineResult r = run(write(QStringLiteral("utf8_bom.csv"), text));
    EXPECT_EQ(r.encoding, CsvEncodingKind::utf8);
    EXPECT_FALSE(r.note);
    EXPECT_EQ(r.dialect.delimiter, CsvDelimiter::comma);
    EXPECT_EQ(r.dialect.headerRecordIndex, 0);
    EXPECT_EQ(r.dialect.columnCount, 5);
    EXPECT_EQ(r.dialect.lineEnding, QStringLiteral("CRLF"));
    EXPECT_FALSE(r.dialect.delimiterNeedsConfirmation);
    EXPECT_FALSE(r.dialect.headerNeedsConfirmation);
    EXPECT_EQ(displayNames(r.dialect)[0], QStringLiteral("Patient Name"));  // the mark is not part of the name
    EXPECT_EQ(destinations(r), (QList<std::optional<F>>{F::patientName, F::mobileNumber, F::dateOfBirth, F::gender,
                                                         F::emailAddress}));
    for (const CsvMappingProposal& p : r.proposals)
        EXPECT_FALSE(p.requiresConfirmation) << p.header.toStdString();
    // The parser drops the quotes but keeps the equals sign of =09123456789. The normaliser then
    // removes the sign and the leading zero, giving +919123456789.
    EXPECT_EQ(r.events, (QStringList{"record 1 [Asha Rao|98765 43210|12/05/1990|F|asha@example.in]",
                                     "record 2 [Ravi Kumar|=09123456789|1985-03-04|male|ravi@example]"}));
    ASSERT_EQ(r.candidates.size(), 2u);
    EXPECT_EQ(r.candidates[0].fields, (JsonObject{{"patient_name", "Asha Rao"},
                                                  {"mobile_number", "+919876543210"},
                                                  {"date_of_birth", "1990-05-12"},
                                                  {"gender", "Female"},
                                                  {"email_address", "asha@example.in"},
                                                  {"age", 35}}));
    EXPECT_EQ(r.candidates[1].fields, (JsonObject{{"patient_name", "Ravi Kumar"},
                                                  {"mobile_number", "+919123456789"},
                                                  {"date_of_birth", "1985-03-04"},
                                                  {"gender", "Male"},
                                                  {"email_address", ""},  // refused, not imported
                                                  {"age", 41}}));
    ASSERT_EQ(r.candidates[1].issues.size(), 1);
    EXPECT_EQ(r.candidates[1].issues[0].code, QStringLiteral("invalid_email"));
    // The header is source record 1, so the second patient is record 3 here, while the event above
    // numbers the same row 2 because events count from zero.
    EXPECT_EQ(r.candidates[1].issues[0].record, 3);  // one-based source record number
    // A refused email is an issue but does not block the row; the patient can still be imported.
    EXPECT_TRUE(r.candidates[1].isValid());
}

TEST_F(FixtureCorpus, Utf8WithoutMarkSemicolons)
{
    const QByteArray text = QStringLiteral("Name;Phone;City;Age\n"
                                           "राम शर्मा;+91 99887 76655;पुणे;45 yrs\n"
                                           "Zoë Müller;0044 20 7946 0958;Köln;131\n")
                                .toUtf8();
    const PipelineResult r = run(write(QStringLiteral("utf8.csv"), text));
    EXPECT_EQ(r.encoding, CsvEncodingKind::utf8);
    EXPECT_FALSE(r.note);
    EXPECT_EQ(r.dialect.delimiter, CsvDelimiter::semicolon);
    EXPECT_EQ(r.dialect.columnCount, 4);
    EXPECT_EQ(r.dialect.lineEnding, QStringLiteral("LF"));
    EXPECT_FALSE(r.dialect.delimiterNeedsConfirmation);
    EXPECT_FALSE(r.dialect.headerNeedsConfirmation);
    EXPECT_EQ(destinations(r), (QList<std::optional<F>>{F::patientName, F::mobileNumber, F::city, F::age}));
    EXPECT_EQ(r.events, (QStringList{QStringLiteral("record 1 [राम शर्मा|+91 99887 76655|पुणे|45 yrs]"),
                                     QStringLiteral("record 2 [Zoë Müller|0044 20 7946 0958|Köln|131]")}));
    ASSERT_EQ(r.candidates.size(), 2u);
    EXPECT_EQ(r.candidates[0].fields, (JsonObject{{"patient_name", QStringLiteral("राम शर्मा")},
                                                  {"mobile_number", "+919988776655"},
                                                  {"city", QStringLiteral("पुणे")},
                                                  {"age", 45}}));
    // The 00 prefix is read as an international number, so 0044 becomes +44 and no Indian country
    // code is added.
    EXPECT_EQ(r.candidates[1].fields.value(QStringLiteral("mobile_number")).toString(), QStringLiteral("+442079460958"));
    // An age of 131 is refused and no value is kept. Unlike the bad email above, this issue blocks
    // the row.
    EXPECT_TRUE(r.candidates[1].fields.value(QStringLiteral("age")).isNull());
    EXPECT_TRUE(r.candidates[1].isBlocking());  // invalid_age
}

TEST_F(FixtureCorpus, BomlessUtf16NeedsConfirmation)
{
    const QString text = QStringLiteral("Name\tMobile\tSex\r\nAsha\t9876543210\tF\r\nMeera\t9876500000\tO\r\n");
    const PipelineResult r = run(write(QStringLiteral("utf16.tsv"), utf16le(text, false)));
    EXPECT_EQ(r.encoding, CsvEncodingKind::utf16LittleEndian);
    // The same words reach the user, so they are compared in full.
    EXPECT_EQ(r.note, QStringLiteral("Detected UTF-16 without a byte-order mark."));
    EXPECT_EQ(r.dialect.delimiter, CsvDelimiter::tab);
    EXPECT_EQ(r.dialect.columnCount, 3);
    EXPECT_EQ(destinations(r), (QList<std::optional<F>>{F::patientName, F::mobileNumber, F::gender}));
    EXPECT_EQ(r.events, (QStringList{"record 1 [Asha|9876543210|F]", "record 2 [Meera|9876500000|O]"}));
    // A bare ten-digit mobile number gets +91 in front, and the single letter O is expanded to
    // "Other".
    EXPECT_EQ(r.candidates[1].fields,
              (JsonObject{{"patient_name", "Meera"}, {"mobile_number", "+919876500000"}, {"gender", "Other"}}));
    // With a mark, the same text needs no confirmation.
    const PipelineResult marked = run(write(QStringLiteral("utf16_bom.tsv"), utf16le(text, true)));
    // The mark settles the encoding, so there is no note, and the events must match those of the
    // file without one.
    EXPECT_FALSE(marked.note);
    EXPECT_EQ(marked.events, r.events);
}

TEST_F(FixtureCorpus, Windows1252Fallback)
{
    // These bytes are not valid UTF-8, which is what leads to the fallback. The literals are split
    // after \x80 and \xE9 because a hex escape takes in every hex digit that follows, so "500" and
    // the "a" of "al" would otherwise be swallowed.
    const QByteArray text = "Name,City,Notes\r\n"
                            "Jos\xE9 Fern\xE1ndez,S\xE3o Paulo,Paid \x80" "500\r\n"
                            "Fran\xE7oise,Montr\xE9" "al,\x93quoted\x94 remark\r\n";
    const PipelineResult r = run(write(QStringLiteral("cp1252.csv"), text));
    EXPECT_EQ(r.encoding, CsvEncodingKind::windows1252);
    EXPECT_EQ(r.note, QStringLiteral("Decoded using the Windows-1252 fallback."));
    EXPECT_EQ(r.dialect.delimiter, CsvDelimiter::comma);
    EXPECT_EQ(r.dialect.headerRecordIndex, 0);
    EXPECT_EQ(r.dialect.lineEnding, QStringLiteral("CRLF"));
    EXPECT_EQ(r.events, (QStringList{QStringLiteral("record 1 [José Fernández|São Paulo|Paid €500]"),
                                     QStringLiteral("record 2 [Françoise|Montréal|\u201Cquoted\u201D remark]")}));
    EXPECT_EQ(destinations(r), (QList<std::optional<F>>{F::patientName, F::city, F::patientNotes}));
    ASSERT_EQ(r.candidates.size(), 2u);
    EXPECT_EQ(r.candidates[0].fields, (JsonObject{{"patient_name", QStringLiteral("José Fernández")},
                                                  {"city", QStringLiteral("São Paulo")},
                                                  {"patient_notes", QStringLiteral("Paid €500")}}));
    // The bytes 93 and 94 are curly quotes in Windows-1252. They are ordinary text to the parser,
    // not cell quoting.
    EXPECT_EQ(r.candidates[1].fields.value(QStringLiteral("patient_notes")).toString(),
              QStringLiteral("\u201Cquoted\u201D remark"));
}

TEST_F(FixtureCorpus, SepDirective)
{
    // With a header: the directive wins over the commas inside the cells.
    const QByteArray withHeader = "sep=;\r\nName;Address\r\nAsha;12, MG Road, Pune\r\nRavi;4, Park St, Kolkata\r\n";
    const PipelineResult r = run(write(QStringLiteral("sep_header.csv"), withHeader));
    EXPECT_EQ(r.dialect.delimiter, CsvDelimiter::semicolon);
    EXPECT_FALSE(r.dialect.delimiterNeedsConfirmation);
    // The directive is record 0 and the header record 1, which is why the events below start at
    // record 2.
    EXPECT_EQ(r.dialect.headerRecordIndex, 1);
    EXPECT_EQ(destinations(r), (QList<std::optional<F>>{F::patientName, F::address}));
    EXPECT_EQ(r.events, (QStringList{"record 2 [Asha|12, MG Road, Pune]", "record 3 [Ravi|4, Park St, Kolkata]"}));

    // Without a header: the directive line itself never becomes a patient row.
    const QByteArray noHeader = "sep=|\n Asha Rao |9876543210\nRavi Kumar|9123456789\n";
    const PipelineResult bare = run(write(QStringLiteral("sep_bare.csv"), noHeader));
    EXPECT_EQ(bare.dialect.delimiter, CsvDelimiter::pipe);
    EXPECT_EQ(bare.dialect.headerRecordIndex, -1);
    EXPECT_EQ(bare.dialect.firstRecordIndex, 1);
    EXPECT_TRUE(bare.dialect.headerNeedsConfirmation);
    EXPECT_EQ(displayNames(bare.dialect), (QStringList{"Column 1", "Column 2"}));
    // The parser leaves the spaces around "Asha Rao" alone. Trimming is the normaliser's work, as
    // the last check of this test shows.
    EXPECT_EQ(bare.events, (QStringList{"record 1 [ Asha Rao |9876543210]", "record 2 [Ravi Kumar|9123456789]"}));
    // Values alone: a name column and a ten-digit column, both to be confirmed.
    EXPECT_EQ(destinations(bare), (QList<std::optional<F>>{F::patientName, F::patientNumber}));
    // Without header labels the proposals rest on the values alone, so none may be accepted
    // unasked.
    for (const CsvMappingProposal& p : bare.proposals)
        EXPECT_TRUE(p.requiresConfirmation);
    EXPECT_EQ(bare.candidates[0].fields.value(QStringLiteral("patient_name")).toString(), QStringLiteral("Asha Rao"));
}

TEST_F(FixtureCorpus, MultiLineQuotedFields)
{
    // The first row has CRLF breaks in one quoted cell, a bare LF in another, and doubled quotes.
    // The second has an empty last name and an empty final cell.
    const QByteArray text = "First Name,Last Name,Address,Medical History\r\n"
                            "Asha,Rao,\"Flat 4,\r\nGreen Park\r\nPune\",\"Asthma; \"\"mild\"\"\nDiabetes\"\r\n"
                            "Ravi,,\"One line\",\r\n";
    const PipelineResult r = run(write(QStringLiteral("multiline.csv"), text));
    EXPECT_EQ(r.dialect.columnCount, 4);
    EXPECT_EQ(r.dialect.headerRecordIndex, 0);
    // First and last name are name parts, composed into the patient name.
    EXPECT_EQ(destinations(r),
              (QList<std::optional<F>>{std::nullopt, std::nullopt, F::address, F::medicalHistory}));
    // Breaks inside quotes come out as plain line feeds and doubled quotes as single ones. Both
    // physical-line spans remain one record, so the second patient is record 2.
    EXPECT_EQ(r.events, (QStringList{"record 1 [Asha|Rao|Flat 4,\nGreen Park\nPune|Asthma; \"mild\"\nDiabetes]",
                                     "record 2 [Ravi||One line|]"}));
    EXPECT_EQ(r.candidates[0].fields, (JsonObject{{"address", "Flat 4,\nGreen Park\nPune"},
                                                  {"medical_history", "Asthma; \"mild\"\nDiabetes"},
                                                  {"patient_name", "Asha Rao"}}));
    // An empty part is left out when the name is composed, so no space trails after "Ravi".
    EXPECT_EQ(r.candidates[1].fields.value(QStringLiteral("patient_name")).toString(), QStringLiteral("Ravi"));
}

TEST_F(FixtureCorpus, OneHundredTwentyNineColumns)
{
    QStringList header;
    QStringList row;
    // Counts from one, so the first column is the name and the last is the 128th; "wide" adds one
    // cell beyond that.
    for (int i = 1; i <= 128; ++i) {
        header << (i == 1 ? QStringLiteral("Name") : QStringLiteral("Field %1").arg(i));
        row << (i == 1 ? QStringLiteral("Asha") : QString::number(i));
    }
    const QString ok = row.join(u',');
    const QString wide = ok + QStringLiteral(",129");
    const QString text = header.join(u',') + u'\n' + ok + u'\n' + wide + u'\n' + ok + u'\n';
    const PipelineResult r = run(write(QStringLiteral("wide.csv"), text.toUtf8()));
    EXPECT_EQ(r.dialect.columnCount, 128);
    EXPECT_EQ(r.dialect.headerRecordIndex, 0);
    EXPECT_EQ(r.proposals.size(), 128);
    EXPECT_EQ(r.events.size(), 3);
    // The header is record 0 and the wide row record 2. It is replaced by an issue, and the row
    // after it is still read, giving three events but two records.
    EXPECT_EQ(r.events[1], QStringLiteral("issue 2 column_limit"));
    EXPECT_EQ(r.records, 2);
    EXPECT_EQ(r.proposals[0].destination, F::patientName);
    EXPECT_FALSE(r.proposals[0].requiresConfirmation);
    ASSERT_EQ(r.candidates.size(), 2u);
    EXPECT_EQ(r.candidates[1].fields.value(QStringLiteral("patient_name")).toString(), QStringLiteral("Asha"));
    // Any issue left on the row after the refused one is printed and fails the test.
    for (const CsvIssue& issue : r.candidates[1].issues)
        ADD_FAILURE() << issue.code.toStdString() << " on " << issue.destinationField.value_or(QString()).toStdString();

    // A file whose every record has 129 cells: no layout of at most 128 columns fits,
    // so the separator must be confirmed; under the comma every row hits the limit.
    const QString allWide = (wide + u'\n').repeated(3);
    const QString path = write(QStringLiteral("all_wide.csv"), allWide.toUtf8());
    const PipelineResult guessed = run(path);
    EXPECT_TRUE(guessed.dialect.delimiterNeedsConfirmation);
    // Plays the user's part: takes the guessed dialect and sets the separator to the comma and the
    // width to 128.
    CsvDialect comma = guessed.dialect;
    comma.delimiter = CsvDelimiter::comma;
    comma.columnCount = 128;
    const PipelineResult confirmed = run(path, comma);
    EXPECT_EQ(confirmed.events,
              (QStringList{"issue 0 column_limit", "issue 1 column_limit", "issue 2 column_limit"}));
}

TEST_F(FixtureCorpus, FieldOverTheLimit)
{
    QByteArray text = "Name,Notes\nAsha,short\nRavi,\"";
    // One more than 1,048,576 characters, and the quoted cell goes on after them. It is also
    // longer than the analysis sample, so the sample ends inside this cell and the dialect must be
    // found from what came before.
    text += QByteArray(1'048'577, 'n');
    text += "\nstill the same cell\",after\nMeera,fine\n";
    const PipelineResult r = run(write(QStringLiteral("big_field.csv"), text));
    EXPECT_EQ(r.dialect.columnCount, 2);
    EXPECT_EQ(r.dialect.headerRecordIndex, 0);
    // The rest of the oversized record is skipped as one piece: the line feed inside the quotes
    // and the ",after" do not become a row. Reading goes on with Meera as record 3.
    EXPECT_EQ(r.events, (QStringList{"record 1 [Asha|short]", "issue 2 field_size_limit", "record 3 [Meera|fine]"}));
    EXPECT_EQ(destinations(r), (QList<std::optional<F>>{F::patientName, F::patientNotes}));
    EXPECT_EQ(r.candidates[1].fields, (JsonObject{{"patient_name", "Meera"}, {"patient_notes", "fine"}}));
}

TEST_F(FixtureCorpus, RecordOfOneHundredAndOneLines)
{
    // The quote opened here is never closed. Without a limit on lines, the rest of the file would
    // be read as one cell.
    QByteArray text = "Name,Notes\nAsha,\"";
    for (int i = 1; i <= 100; ++i)
        text += "line " + QByteArray::number(i) + "\n";
    text += "Ravi,resumed here\n";
    const PipelineResult r = run(write(QStringLiteral("lines.csv"), text));
    EXPECT_EQ(r.dialect.headerRecordIndex, 0);
    EXPECT_EQ(r.dialect.columnCount, 2);
    EXPECT_EQ(destinations(r), (QList<std::optional<F>>{F::patientName, F::patientNotes}));
    // The record has taken up 100 lines when Ravi's line would be the 101st. The parser gives up
    // on the open quote and reads that line as a new record.
    EXPECT_EQ(r.events, (QStringList{"issue 1 record_line_limit", "record 2 [Ravi|resumed here]"}));
    EXPECT_EQ(r.candidates[0].fields, (JsonObject{{"patient_name", "Ravi"}, {"patient_notes", "resumed here"}}));

    // One line fewer is one record with 99 line feeds in its cell.
    QByteArray fits = "Name,Notes\nAsha,\"";
    for (int i = 1; i < 100; ++i)
        fits += "line " + QByteArray::number(i) + "\n";
    fits += "line 100\"\n";
    const PipelineResult ok = run(write(QStringLiteral("lines_ok.csv"), fits));
    ASSERT_EQ(ok.candidates.size(), 1u);
    EXPECT_EQ(ok.candidates[0].fields.value(QStringLiteral("patient_notes")).toString().count(u'\n'), 99);
}

TEST_F(FixtureCorpus, OneHundredThousandAndOneRows)
{
    QByteArray text = "Name,Mobile,Age\n";
    // Sets the space aside once, so the appends below do not keep regrowing the buffer.
    text.reserve(4'000'000);
    // Every row is valid and can be predicted: for i = 99,999 the mobile is 98 followed by
    // 10099999, ten digits in all, and the age is 99.
    for (int i = 0; i < 100'001; ++i)
        text += "Patient " + QByteArray::number(i) + ",98" + QByteArray::number(10'000'000 + i) + "," +
                QByteArray::number(i % 100) + "\n";
    // Runs with keepAllEvents off, so the event list holds issues alone.
    const PipelineResult r = run(write(QStringLiteral("rows.csv"), text), std::nullopt, {}, false);
    EXPECT_EQ(r.dialect.headerRecordIndex, 0);
    EXPECT_EQ(r.dialect.columnCount, 3);
    EXPECT_FALSE(r.dialect.delimiterNeedsConfirmation);
    EXPECT_EQ(destinations(r), (QList<std::optional<F>>{F::patientName, F::mobileNumber, F::age}));
    EXPECT_EQ(r.records, 100'000);
    // The header is record 0 and the 100,000 accepted rows are records 1 to 100,000, so the first
    // row over the limit is record 100,001.
    EXPECT_EQ(r.events, QStringList{"issue 100001 row_limit"});
    ASSERT_EQ(r.candidates.size(), 100'000u);
    EXPECT_EQ(r.candidates.back().fields, (JsonObject{{"patient_name", "Patient 99999"},
                                                      {"mobile_number", "+919810099999"},
                                                      {"age", 99}}));
    EXPECT_TRUE(std::all_of(r.candidates.begin(), r.candidates.end(),
                            [](const NormalizedPatientCandidate& c) { return c.issues.isEmpty(); }));
}

TEST_F(FixtureCorpus, RefusalsAreCodes)
{
    const CsvTextDecoder decoder;
    // Zero bytes with every third one replaced by a value from 0x80 to 0xE3, which resembles no
    // text encoding.
    QByteArray binary(4096, '\0');
    for (int i = 0; i < binary.size(); i += 3)
        binary[i] = char(0x80 + i % 100);
    // open() itself throws, before any text is handed out, and the message is a short code rather
    // than a sentence.
    EXPECT_EQ(thrownMessage<CsvDecodeException>(
                  [&] { decoder.open(fileSource(write(QStringLiteral("binary.csv"), binary)), CsvCancellationToken()); }),
              QStringLiteral("binary_source"));
    // A file removed after it was chosen is unreadable, not an unhandled failure.
    const auto gone = std::make_shared<FileCsvByteSource>(_dir.filePath(QStringLiteral("missing.csv")),
                                                          QStringLiteral("missing.csv"), 10);
    EXPECT_EQ(thrownMessage<CsvDecodeException>([&] { decoder.open(gone, CsvCancellationToken()); }),
              QStringLiteral("source_unreadable"));
}

}  // namespace
