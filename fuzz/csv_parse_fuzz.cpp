// Fuzz target over the CSV reading pipeline: decode the bytes (in chunks of a size
// taken from the input), analyse the sample and parse it, then decode again and parse
// and normalise every record. Refusals must be codes (CsvDecodeException);
// anything else escaping, or any record outside the import's bounds, aborts.
#include "services/csv_import/csv_decode_exception.h"
#include "services/csv_import/csv_dialect_analyzer.h"
#include "services/csv_import/csv_import_issue_draft.h"
#include "services/csv_import/csv_import_limits.h"
#include "services/csv_import/csv_text_decoder.h"
#include "services/csv_import/patient_csv_normalizer.h"
#include "services/csv_import/streaming_csv_parser.h"
#include "runtime/text_utils.h"

#include <QSet>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// An ordinary function, not an assert, so its argument is evaluated in every build; callers rely
// on that when they count inside the condition, as with ++dataRecords.
void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "csv_parse_fuzz: broken invariant: %s\n", what);
        std::abort();
    }
}

// Keeps its own copy of the input and can be opened repeatedly: each Reader starts at offset 0,
// which lets runPipeline decode the same bytes twice. The chunk size must be positive, because a
// size of 0 would leave a Reader at the same position forever.
class FuzzByteSource final : public CsvByteSource {
public:
    FuzzByteSource(const std::uint8_t* data, std::size_t size, qsizetype chunk)
        : _bytes(reinterpret_cast<const char*>(data), qsizetype(size)), _chunk(chunk)
    {
    }
    std::int64_t length() const override { return _bytes.size(); }
    std::unique_ptr<CsvByteReader> open() const override { return std::make_unique<Reader>(_bytes, _chunk); }

private:
    class Reader final : public CsvByteReader {
    public:
        Reader(const QByteArray& bytes, qsizetype chunk) : _bytes(bytes), _chunk(chunk) {}
        bool read(QByteArray& chunk) override
        {
            // At the end the caller's chunk is left untouched, so only the return value tells that
            // nothing was read. An empty input gives false on the first call.
            if (_pos >= _bytes.size())
                return false;
            chunk = _bytes.mid(_pos, _chunk);
            // Advances by what was really taken, since the last piece can be short: 10 bytes in
            // chunks of 7 come out as 7, then 3, then false.
            _pos += chunk.size();
            return true;
        }

    private:
        // A reference into the FuzzByteSource, so the source must outlive its readers.
        // LLVMFuzzerTestOneInput holds the shared pointer for the whole of runPipeline.
        const QByteArray& _bytes;
        qsizetype _chunk;
        qsizetype _pos = 0;
    };
    QByteArray _bytes;
    qsizetype _chunk;
};

void checkIssue(const CsvIssue& issue)
{
    // Works on a copy because the record number is raised by one before the draft is made: record
    // 0 is stored as 1. An issue without a record stays without one.
    CsvIssue numbered = issue;
    if (numbered.record)
        numbered.record = *numbered.record + 1;
    // Every issue must be storable as the staging store requires.
    (void)CsvImportIssueDraft::fromIssue(numbered).validatedForStorage();
}

void runPipeline(const std::shared_ptr<const CsvByteSource>& source)
{
    const CsvTextDecoder decoder;
    CsvDecodedStream analysis = decoder.open(source, CsvCancellationToken());
    QString sample;
    QString chunk;
    // Whole chunks are appended, so the sample can overshoot the limit by part of the last one;
    // the truncate below cuts it back to the exact length.
    while (sample.size() < CsvImportLimits::analysisSampleCharacters && analysis.text->next(chunk))
        sample += chunk;
    sample.truncate(CsvImportLimits::analysisSampleCharacters);

    const CsvDialect dialect = CsvDialectAnalyzer().analyze(sample);
    // Later steps lean on these bounds: columnCount - 1 is used as a column index below, which
    // needs at least one column.
    check(dialect.columnCount >= 1 && dialect.columnCount <= CsvImportLimits::maxColumns, "column count");
    check(dialect.headers.size() == dialect.columnCount, "one header per column");
    check(dialect.firstRecordIndex >= 0 && dialect.headerRecordIndex >= -1, "record indexes");
    QSet<QString> names;
    for (const CsvHeaderCandidate& h : dialect.headers) {
        // Compared in lower case, so "Name" and "name" count as a clash.
        check(!names.contains(h.displayName.toLower()), "unique display names");
        names.insert(h.displayName.toLower());
    }

    {
        // The analysis parses its sample too.
        auto events = StreamingCsvParser().parse(CsvTextStream::fromText(sample), dialect, CsvCancellationToken());
        CsvParseEvent e;
        // The events are dropped on purpose; this pass only shows that parsing a sample cut off at
        // any point, perhaps inside a quoted field, ends without an unexpected exception.
        while (events->next(e)) {
        }
    }
    // Every column goes to one field in turn (the proposer's heuristics are covered
    // by its own tests and would only slow the search down); the first two columns
    // are also composed into the name, and the last mapping is left unconfirmed.
    QList<CsvColumnMapping> mappings;
    for (int i = 0; i < dialect.columnCount && i < PatientCsvFields::count; ++i) {
        CsvColumnMapping m;
        // Column 0 takes the field at position 2, column 1 the one at position 3, wrapping round
        // at the end of the list. As i stays below the field count, no field is given out twice.
        m.destination = PatientCsvFields::all[std::size_t((i + 2) % PatientCsvFields::count)];
        // The name gets its own composed mapping after the loop, so a second one for the same
        // field is avoided here.
        if (m.destination == PatientCsvField::patientName)
            continue;
        m.sourceIndexes = {i};
        // With three columns, 0 and 1 are confirmed and 2 is not. If there are more columns than
        // fields, the loop stops before the last column and every mapping it makes is confirmed.
        m.confirmed = i + 1 < dialect.columnCount;
        mappings << m;
    }
    CsvColumnMapping name;
    name.destination = PatientCsvField::patientName;
    // The min keeps the second index inside a one-column file, giving {0, 0}; with two or more
    // columns it is {0, 1}.
    name.sourceIndexes = {0, std::min(1, dialect.columnCount - 1)};
    name.composed = true;
    name.confirmed = true;
    mappings.prepend(name);

    PatientCsvNormalizationOptions options;
    // A fixed date instead of the clock, so that an input gives the same result whenever it is
    // replayed.
    options.referenceDateUtc = Instant::fromUtc(2026, 5, 11);
    options.appendUnknownColumnsToNotes = {{0, QStringLiteral("First")}, {dialect.columnCount - 1, QStringLiteral("Last")}};
    const PatientCsvNormalizer normalizer;
    // A fresh decode from the first byte, since the analysis stream has already been partly
    // consumed.
    CsvDecodedStream staging = decoder.open(source, CsvCancellationToken());
    auto events = StreamingCsvParser().parse(std::move(staging.text), dialect, CsvCancellationToken());
    CsvParseEvent e;
    // Starts below the lowest index so that record 0 passes the strict comparison. Gaps between
    // indexes are allowed, repeats and steps back are not.
    std::int64_t lastIndex = -1;
    // Counts plain and ambiguous records together, as both use up the row limit.
    std::int64_t dataRecords = 0;
    while (events->next(e)) {
        if (const auto* r = std::get_if<CsvRecordEvent>(&e)) {
            check(r->record.cells.size() == dialect.columnCount, "record width");
            check(r->record.recordIndex > lastIndex, "record order");
            // A headerRecordIndex of -1 excludes nothing, because the order check above already
            // makes every index 0 or more.
            check(r->record.recordIndex >= dialect.firstRecordIndex && r->record.recordIndex != dialect.headerRecordIndex,
                  "skipped records stay skipped");
            lastIndex = r->record.recordIndex;
            check(++dataRecords <= CsvImportLimits::maxDataRows, "row limit");
            // Measured in UTF-8 bytes, not in QString units: "é" is one unit but two bytes.
            for (const QString& cell : r->record.cells)
                check(TextUtils::utf8Length(cell) <= CsvImportLimits::maxFieldUtf8Bytes, "field size");
            for (const CsvIssue& issue : r->record.issues)
                check(issue.severity == CsvIssueSeverity::repair, "record issues are repairs");
            const NormalizedPatientCandidate c = normalizer.normalizeRecord(r->record, mappings, options);
            // Drafted as they come from the normaliser, without the shift by one that checkIssue
            // applies to parser issues.
            for (const CsvIssue& issue : c.issues)
                (void)CsvImportIssueDraft::fromIssue(issue).validatedForStorage();
        } else if (const auto* a = std::get_if<CsvAmbiguousRecordEvent>(&e)) {
            // Ambiguous means strictly more cells than the dialect has columns; a record of
            // exactly that width must arrive as a CsvRecordEvent.
            check(a->cells.size() > dialect.columnCount && a->cells.size() <= CsvImportLimits::maxColumns,
                  "ambiguous width");
            check(++dataRecords <= CsvImportLimits::maxDataRows, "row limit");
            checkIssue(a->issue);
        } else if (const auto* rep = std::get_if<CsvRepairEvent>(&e)) {
            checkIssue(rep->issue);
        } else {
            // std::get throws if the event is some other alternative, so a new event type without
            // a branch here ends in the abort of the outer handler.
            checkIssue(std::get<CsvIssueEvent>(e).issue);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const qsizetype chunkSizes[] = {1, 2, 3, 7, 64, 4096};
    // The last byte picks the chunk size and is still part of the parsed data. A final newline
    // (10) gives 10 % 6 = 4, so 64 bytes; an empty input uses index 0, so 1 byte. The small sizes
    // split multi-byte characters and line ends across reads.
    const qsizetype chunk = chunkSizes[(size ? data[size - 1] : 0) % 6];
    const auto source = std::make_shared<FuzzByteSource>(data, size, chunk);
    try {
        runPipeline(source);
    } catch (const CsvDecodeException&) {
        // A refusal with its code is a correct outcome.
    } catch (const std::exception& e) {
        std::fprintf(stderr, "csv_parse_fuzz: unexpected exception: %s\n", e.what());
        std::abort();
    }
    return 0;
}
