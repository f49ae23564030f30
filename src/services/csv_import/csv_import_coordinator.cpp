/*
 * Takes a patient CSV file from a bounded sample to imported patients in separate calls. The
 * analysis reads a sample and proposes a dialect and mappings; staging reads the file again with
 * the confirmed settings, writes checked rows into a new session and has a plan built. The review
 * and the plan are then read back from that session, and the commit obtains a grant for the
 * session's digest before the committer runs. Between calls the caller carries the analysis and
 * the session id, while rows, issues and state live in the repository. A cancelled staging run
 * discards its session, and a failed one is marked as failed.
 */
#include "services/csv_import/csv_import_coordinator.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/text_utils.h"
#include "services/csv_import/csv_byte_reader.h"
#include "services/csv_import/csv_byte_source.h"
#include "services/csv_import/csv_commit_exception.h"
#include "services/csv_import/csv_dialect_analyzer.h"
#include "services/csv_import/csv_import_active_session_registry.h"
#include "services/csv_import/csv_import_cancelled.h"
#include "services/csv_import/csv_import_coordinator_exception.h"
#include "services/csv_import/csv_import_limits.h"
#include "services/csv_import/csv_import_planner.h"
#include "services/csv_import/csv_import_repository.h"
#include "services/csv_import/csv_parse_event_stream.h"
#include "services/csv_import/csv_rejected_rows_exporter.h"
#include "services/csv_import/csv_text_decoder.h"
#include "services/csv_import/csv_text_stream.h"
#include "services/csv_import/patient_csv_import_committer.h"
#include "services/csv_import/patient_csv_mapper.h"
#include "services/csv_import/patient_csv_normalizer.h"
#include "services/csv_import/patient_csv_schema.h"
#include "services/csv_import/streaming_csv_parser.h"
#include "services/security/crypto_primitives.h"
#include "services/security/privileged_action_denied.h"
#include "services/csv_import/csv_import_json_number.h"

#include <algorithm>

#include <QSet>
#include <atomic>

namespace {

constexpr int kSampleChars = 524'288;
constexpr int kSampleBreaks = 225;
// The review shows each outcome's first rows, at most this many of each, with their issues.
constexpr int kReviewRowsPerOutcome = 100;
constexpr int kReviewIssues = 1000;
constexpr int kSampleRows = 200;
// Either pending list reaching this size triggers a write. The test runs after a whole event is
// taken, so a batch can pass it: 249 waiting issues and a record with 5 more give 254.
constexpr int kBatch = 250;

// The type behind int64_t differs between platforms (long or long long), so the cast keeps the
// choice of JsonValue constructor the same on each.
JsonValue whole(std::int64_t n) { return JsonValue(static_cast<long long>(n)); }

QString compact(const JsonValue& v) { return QString::fromUtf8(JsonWriter::write(v)); }

// The caller gets an object or a FormatError, so broken text or a JSON array cannot pass as empty
// data. The text {} stored for ambiguous records decodes to an object with no fields.
JsonObject decodeObject(const QString& text)
{
    const auto parsed = JsonReader::read(text.toUtf8());
    if (!parsed.ok() || !parsed.value.isObject())
        throw FormatError(QStringLiteral("Expected a JSON object"));
    return parsed.value.toObject();
}


// These names go into the stored mapping document, which the commit's digest covers, so they are
// data and not display text. A value outside the three cases gives a null string.
QString dateOrderName(CsvDateOrder o)
{
    switch (o) {
    case CsvDateOrder::dayMonthYear: return QStringLiteral("dayMonthYear");
    case CsvDateOrder::monthDayYear: return QStringLiteral("monthDayYear");
    case CsvDateOrder::yearMonthDay: return QStringLiteral("yearMonthDay");
    }
    return QString();
}

// A source that reports the bytes of every read after the decoder's probe.
class ProgressCsvByteSource final : public CsvByteSource {
public:
    ProgressCsvByteSource(std::shared_ptr<const CsvByteSource> inner, std::function<void(qint64)> onBytes)
        : _inner(std::move(inner)), _onBytes(std::move(onBytes))
    {
    }
    std::int64_t length() const override { return _inner->length(); }
    QString displayName() const override { return _inner->displayName(); }
    std::unique_ptr<CsvByteReader> open() const override
    {
        // The first open is handed out unwrapped and later ones are counted, so the probe's bytes
        // do not add to the progress. The counter belongs to the instance, so each staging run
        // needs a fresh one: with a reused source, the next probe would be counted too.
        const int opens = ++_opens;
        auto reader = _inner->open();
        if (opens < 2)
            return reader;
        struct Counting final : CsvByteReader {
            std::unique_ptr<CsvByteReader> inner;
            // The reader holds its own copy of the callback and so does not need the source object
            // to stay alive. Whatever the callback captures must still outlive the reader.
            std::function<void(qint64)> onBytes;
            bool read(QByteArray& chunk) override
            {
                if (!inner->read(chunk))
                    return false;
                onBytes(chunk.size());
                return true;
            }
        };
        auto counting = std::make_unique<Counting>();
        counting->inner = std::move(reader);
        counting->onBytes = _onBytes;
        return counting;
    }

private:
    std::shared_ptr<const CsvByteSource> _inner;
    std::function<void(qint64)> _onBytes;
    mutable std::atomic<int> _opens{0};
};

// Reduces a header to its bare letters, digits and other unlisted characters, so copies that
// differ in case, spacing or punctuation compare equal: "Patient_Name:" and "patient name" both
// become "patientname". Used for comparing only; the result is not shown or stored.
QString normalizeHeader(const QString& text)
{
    QString t = TextUtils::trim(text).toLower();
    QString out;
    out.reserve(t.size());
    static const QString strip = QStringLiteral("_-./\\()[]{}:;");
    for (const QChar c : t)
        if (!c.isSpace() && !strip.contains(c))
            out.append(c);
    return out;
}

struct Prepared {
    CsvStagedRowDraft draft;
    QList<CsvImportIssueDraft> issues;
    // Ambiguous records and bare parser issues rely on this default: they never set it, and so
    // count as rows to review.
    bool valid = false;
};

}  // namespace

CsvImportCoordinator::CsvImportCoordinator(std::shared_ptr<CsvImportRepository> repository,
                                           std::shared_ptr<CsvImportPlanner> planner,
                                           std::shared_ptr<PatientCsvImportCommitter> committer, Callbacks callbacks)
    : _repository(std::move(repository)), _planner(std::move(planner)), _committer(std::move(committer)),
      _callbacks(std::move(callbacks))
{
}

// Hashes the cells as a JSON array instead of joined text, so cell borders matter: the single cell
// "a,b" and the two cells "a" and "b" give different hashes. The result is 64 hexadecimal
// characters.
QString CsvImportCoordinator::sourceHash(const QStringList& cells)
{
    JsonArray a;
    for (const auto& c : cells)
        a.append(c);
    return QString::fromLatin1(CryptoPrimitives::sha256(JsonWriter::write(JsonValue(a))).toHex());
}

// Works from the sample alone and writes nothing to the repository, so it can be repeated or
// abandoned without clean-up. Problems that lie beyond the sample first show when the file is
// staged.
CsvAnalysis CsvImportCoordinator::analyze(std::shared_ptr<const CsvByteSource> source, const CsvCancellationToken& token)
{
    token.throwIfCancelled();
    const CsvTextDecoder decoder;
    CsvDecodedStream decoded = decoder.open(source, token);
    // The bounded sample: at most 524,288 code units or 225 line breaks outside quotes.
    QString sample;
    {
        // A quote character flips this flag, and a doubled quote inside a field flips it twice and
        // leaves it as it was. Line breaks inside a quoted cell therefore do not use up the break
        // limit.
        bool inQuotes = false;
        int breaks = 0;
        bool lastWasCountedCr = false;
        QString chunk;
        bool stop = false;
        // The limits are tested before a character is appended, not after. When a chunk ends right
        // after the last counted CR, the loop still fetches the next chunk and can take the LF
        // that belongs to it.
        while (!stop && decoded.text->next(chunk)) {
            token.throwIfCancelled();
            for (const QChar c : chunk) {
                // The line feed of a CR LF stays with its CR: a sample cut between them would end
                // in a lone CR and read a CR LF file as mixed.
                if ((sample.size() >= kSampleChars || breaks >= kSampleBreaks) && !(c == u'\n' && lastWasCountedCr)) {
                    stop = true;
                    break;
                }
                sample.append(c);
                if (c == u'"') {
                    inQuotes = !inQuotes;
                    lastWasCountedCr = false;
                } else if (!inQuotes && c == u'\r') {
                    ++breaks;
                    lastWasCountedCr = true;
                } else if (!inQuotes && c == u'\n') {
                    // A CR LF pair was already counted at its CR, so its LF adds nothing, while a
                    // lone LF counts as one break. "a\r\nb\n" therefore gives two breaks.
                    if (!lastWasCountedCr)
                        ++breaks;
                    lastWasCountedCr = false;
                } else {
                    lastWasCountedCr = false;
                }
            }
        }
        // The sample is complete, so the stream is released before the analysis starts. Only the
        // encoding and the note are read from the decoded result after this point.
        decoded.text.reset();
        token.throwIfCancelled();
    }
    const CsvDialect dialect = CsvDialectAnalyzer().analyze(sample);
    QList<CsvIssue> issues;
    QSet<QString> seen;
    // Keeps the first issue of each code and record. A repair can arrive both as its own event and
    // with its record, and would otherwise be listed twice. Issues without a record share the key
    // number -1, so each code appears once at file level.
    auto addIssue = [&](const CsvIssue& issue) {
        const QString key = issue.code + u':' + QString::number(issue.record.value_or(-1));
        if (seen.contains(key))
            return;
        seen.insert(key);
        issues.append(issue);
    };
    QList<QStringList> rows;
    {
        auto events = StreamingCsvParser().parse(CsvTextStream::fromText(sample), dialect, token);
        CsvParseEvent event;
        while (events->next(event)) {
            token.throwIfCancelled();
            if (const auto* r = std::get_if<CsvRecordEvent>(&event)) {
                // Past 200 rows no more cells are kept for the mapper, but parsing goes on so that
                // issues in the rest of the sample are still collected.
                if (rows.size() < kSampleRows)
                    rows.append(r->record.cells);
                for (const auto& i : r->record.issues)
                    addIssue(i);
            } else if (const auto* rep = std::get_if<CsvRepairEvent>(&event)) {
                addIssue(rep->issue);
            } else if (const auto* amb = std::get_if<CsvAmbiguousRecordEvent>(&event)) {
                if (rows.size() < kSampleRows) {
                    // Ambiguous records are cut or padded to the dialect's width so the mapper
                    // gets a cell for each column. With 4 columns, 6 cells keep the first 4, and 3
                    // cells gain one empty cell.
                    QStringList cells = amb->cells.mid(0, dialect.columnCount);
                    while (cells.size() < dialect.columnCount)
                        cells.append(QString());
                    rows.append(cells);
                }
                addIssue(amb->issue);
            } else if (const auto* is = std::get_if<CsvIssueEvent>(&event)) {
                addIssue(is->issue);
            }
        }
    }
    // A file wider than the limit would otherwise read as one column, and the user would only
    // hear that no patient name is mapped.
    if (dialect.exceedsColumnLimit)
        addIssue(CsvIssue{QStringLiteral("column_limit"), CsvIssueSeverity::blocking, std::nullopt, std::nullopt,
                          CsvImportCoordinatorException::messageFor(QStringLiteral("column_limit"))});
    if (decoded.note)
        addIssue(CsvIssue{QStringLiteral("encoding_confirmation_required"), CsvIssueSeverity::warning, std::nullopt,
                          std::nullopt, *decoded.note});
    QStringList names;
    for (const auto& h : dialect.headers)
        names.append(h.displayName);
    CsvAnalysis a;
    a.sourceName = TextUtils::trim(source->displayName());
    a.sourceSize = source->length();
    a.encoding = decoded.encoding;
    a.delimiter = dialect.delimiter;
    a.headerRecordIndex = dialect.headerRecordIndex;
    a.firstRecordIndex = dialect.firstRecordIndex;
    a.columnCount = dialect.columnCount;
    // Staging refuses the request while any of these three flags is set, so the caller must hand
    // back an analysis in which the user's answers have cleared them.
    a.encodingNeedsConfirmation = decoded.note.has_value();
    a.delimiterNeedsConfirmation = dialect.delimiterNeedsConfirmation;
    a.headerNeedsConfirmation = dialect.headerNeedsConfirmation;
    a.lineEnding = dialect.lineEnding;
    a.headers = dialect.headers;
    a.proposals = PatientCsvMapper().propose(names, rows);
    a.issues = issues;
    return a;
}

namespace {

// Marked noreturn because the checks below use it as their exit: the code after a call relies on
// the condition having held.
[[noreturn]] void refuse(const char* code)
{
    throw CsvImportCoordinatorException::forCode(QString::fromLatin1(code));
}

// The mappings' checks: each confirmed, one patient name, no destination twice, every source
// column in range (one unless composed); the columns they read.
QSet<int> mappedColumns(const QList<CsvColumnMapping>& mappings, int columns)
{
    // Confirmation is checked over the whole list first, so an unconfirmed mapping is reported
    // before a missing patient name or a bad column.
    for (const auto& m : mappings)
        if (!m.confirmed)
            refuse("mapping_unconfirmed");
    int names = 0;
    for (const auto& m : mappings)
        if (m.destination == PatientCsvField::patientName)
            ++names;
    if (names != 1)
        refuse("patient_name_mapping_required");
    QSet<int> used;
    QSet<PatientCsvField> destinations;
    for (const auto& m : mappings) {
        if (destinations.contains(m.destination))
            refuse("duplicate_destination_mapping");
        destinations.insert(m.destination);
        // The set exposes a column listed twice within one mapping: indexes 2, 2 give a set of
        // size 1 against a list of size 2 and are refused. Two different mappings may read the
        // same column; it is then counted once among the used ones.
        const QSet<int> unique(m.sourceIndexes.cbegin(), m.sourceIndexes.cend());
        if (m.sourceIndexes.isEmpty() || unique.size() != m.sourceIndexes.size() || (!m.composed && m.sourceIndexes.size() != 1))
            refuse("mapping_source_missing");
        for (const int i : m.sourceIndexes) {
            if (i < 0 || i >= columns)
                refuse("mapping_source_missing");
            used.insert(i);
        }
    }
    return used;
}

// The request's checks, in order (each refusal is its code); the number of columns neither
// mapped nor kept in the notes.
std::int64_t ignoredColumnsOfValidRequest(const CsvAnalysis& analysis, const QList<CsvColumnMapping>& mappings,
                                          const PatientCsvNormalizationOptions& options, const CsvByteSource& source,
                                          std::int64_t length)
{
    // The size limit comes first, so an oversized source is refused for its size even if it also
    // differs from the analysis.
    if (length < 0 || length > CsvImportLimits::maxSourceBytes)
        refuse("invalid_source_size");
    // Compares the trimmed name because the analysis stored it trimmed. Name and length are cheap
    // signs that this is the analysed file; a change that keeps both is not noticed here.
    if (TextUtils::trim(source.displayName()) != analysis.sourceName || length != analysis.sourceSize)
        refuse("source_changed");
    // Matches the file-level issue that the analysis adds without a record number. It is tested
    // before the confirmation flags, so a file that is too wide gets its real reason instead of a
    // request to confirm something.
    if (std::any_of(analysis.issues.cbegin(), analysis.issues.cend(), [](const CsvIssue& i) {
            return i.code == QLatin1String("column_limit") && !i.record;
        }))
        refuse("column_limit");
    if (analysis.encodingNeedsConfirmation || analysis.delimiterNeedsConfirmation || analysis.headerNeedsConfirmation)
        refuse("analysis_confirmation_required");
    const int columns = analysis.columnCount;
    if (columns < 1 || columns > CsvImportLimits::maxColumns)
        refuse("invalid_confirmed_schema");
    for (const auto& [index, label] : options.appendUnknownColumnsToNotes)
        if (index < 0 || index >= columns)
            refuse("unknown_column_selection_invalid");
    QSet<int> used = mappedColumns(mappings, columns);
    // Adding to the set of mapped columns counts a column once even if it is both mapped and kept
    // in the notes. With 10 columns, 6 mapped and 2 others kept in the notes, 2 are ignored.
    for (const auto& [index, label] : options.appendUnknownColumnsToNotes)
        used.insert(index);
    return columns - used.size();
}

// The mapping document. The commit's digest covers it as stored, so a session keeps the
// document it was staged with (older ones hold null as a plain mapping's separator).
JsonObject mappingDocument(const CsvAnalysis& analysis, const QList<CsvColumnMapping>& mappings,
                           const PatientCsvNormalizationOptions& options)
{
    // The array keeps the order of the given mappings, so the same mappings in another order give
    // a different stored text.
    JsonArray mappingArray;
    for (const auto& m : mappings) {
        JsonArray indexes;
        for (const int i : m.sourceIndexes)
            indexes.append(i);
        mappingArray.append(JsonObject{{QStringLiteral("sourceIndexes"), indexes},
                                       {QStringLiteral("destination"), PatientCsvFields::name(m.destination)},
                                       {QStringLiteral("composed"), m.composed},
                                       {QStringLiteral("confirmed"), m.confirmed},
                                       {QStringLiteral("separator"), m.separator}});
    }
    // JSON object keys are text, so the column index is written as a decimal string: column 7
    // becomes the key "7".
    JsonObject notes;
    for (const auto& [index, label] : options.appendUnknownColumnsToNotes)
        notes.insert(QString::number(index), label);
    return JsonObject{
        {QStringLiteral("delimiter"), CsvDelimiters::name(analysis.delimiter)},
        {QStringLiteral("encoding"), CsvEncodingKindNames::name(analysis.encoding)},
        {QStringLiteral("headerRecordIndex"), analysis.headerRecordIndex},
        {QStringLiteral("columnCount"), analysis.columnCount},
        {QStringLiteral("mappings"), mappingArray},
        {QStringLiteral("normalization"),
         JsonObject{{QStringLiteral("defaultCountryIso"), options.defaultCountryIso},
                    {QStringLiteral("dateOrder"), dateOrderName(options.dateOrder)},
                    {QStringLiteral("dateOrderConfirmed"), options.dateOrderConfirmed},
                    {QStringLiteral("referenceDateUtc"), options.referenceDateUtc.toIsoString()},
                    {QStringLiteral("appendUnknownColumnsToNotes"), notes}}}};
}

// The one confirmed single-column mapping of the last column to a field that takes extra cells,
// if any.
std::optional<CsvColumnMapping> trailingMapping(const QList<CsvColumnMapping>& mappings, int columns)
{
    // Every mapping that reads just the last column counts as a candidate, whether or not its
    // field takes extra cells. With two candidates the destination of the extra cells would be
    // unclear, so the result is empty and such records are held as ambiguous.
    std::optional<CsvColumnMapping> trailing;
    int candidates = 0;
    for (const auto& m : mappings)
        if (m.confirmed && m.sourceIndexes.size() == 1 && m.sourceIndexes.first() == columns - 1) {
            ++candidates;
            if (PatientCsvSchema::definitionFor(m.destination).acceptsExtraCells)
                trailing = m;
        }
    if (candidates != 1)
        trailing.reset();
    return trailing;
}

// One staging run of a session: reads the file again with the confirmed dialect, validates each
// record into a staged row with its issues (batches of rows committed with their issues) and
// reports progress.
class StagingPass {
public:
    // Keeps references to the repository, session id, sink, analysis, mappings and options, so all
    // of them must outlive the pass. One instance serves one run, since its counters and pending
    // lists start empty and are not reset.
    StagingPass(CsvImportRepository& repository, const QString& sessionId, std::int64_t length,
                const CsvImportCoordinator::ProgressSink& sink, const CsvAnalysis& analysis,
                const QList<CsvColumnMapping>& mappings, const PatientCsvNormalizationOptions& options)
        : _repository(repository), _sessionId(sessionId), _length(length), _sink(sink), _analysis(analysis),
          _mappings(mappings), _options(options), _columns(analysis.columnCount),
          _joiner(QChar(CsvDelimiters::character(analysis.delimiter))),
          _headerKnown(!analysis.headerNeedsConfirmation && analysis.headers.size() == _columns
                       && std::all_of(analysis.headers.cbegin(), analysis.headers.cend(),
                                      [](const auto& h) { return !TextUtils::trim(h.sourceName).isEmpty(); })),
          _trailing(trailingMapping(mappings, _columns))
    {
        // Filled only when the header is confirmed, has one entry per column and has no blank
        // name. Otherwise the list stays empty, and isRepeatedHeader must not index into it.
        if (_headerKnown)
            for (const auto& h : analysis.headers)
                _normalizedHeaders.append(normalizeHeader(h.sourceName));
    }

    // Builds a snapshot of the counters, sends it to the sink if there is one and returns the same
    // snapshot, so that the last report of a run is also its result.
    CsvImportProgress report(CsvImportPhase phase, const QString& message, std::int64_t bytes) const
    {
        CsvImportProgress p;
        p.sessionId = _sessionId;
        p.phase = phase;
        p.bytesRead = bytes;
        p.totalBytes = _length;
        p.rowsChecked = _checked;
        p.acceptedRows = _accepted;
        p.reviewRows = _review;
        p.message = message;
        if (_sink)
            _sink(p);
        return p;
    }

    CsvImportProgress cancelled()
    {
        // The session is discarded before the report goes out, so its rows are already dropped
        // when the caller hears of the cancellation.
        _repository.discardSession(_sessionId);
        return report(CsvImportPhase::cancelled, QStringLiteral("Import cancelled"), _bytesRead.load());
    }

    // Every record staged; false when the token was cancelled as the file ended.
    bool stageRecords(const std::shared_ptr<const CsvByteSource>& source, const CsvCancellationToken& token)
    {
        // The callback captures this pass, which works because the decoded stream and the parser
        // are locals of this method and end before the pass does. The clamp keeps the reported
        // bytes within the length taken at the start, even if the source delivers more.
        auto counting = std::make_shared<ProgressCsvByteSource>(source, [this](qint64 n) {
            _bytesRead.store(std::clamp<std::int64_t>(_bytesRead.load() + n, 0, _length));
        });
        CsvDecodedStream decoded = CsvTextDecoder().open(counting, token);
        // The decoder detects the encoding again here. A result other than the confirmed one means
        // the content no longer matches the analysis, even though name and length still do.
        if (decoded.encoding != _analysis.encoding)
            throw CsvImportCoordinatorException::forCode(QStringLiteral("source_changed"));
        auto events = StreamingCsvParser().parse(std::move(decoded.text), _analysis.dialect(), token);
        CsvParseEvent event;
        while (events->next(event)) {
            token.throwIfCancelled();
            const bool counted = take(event);
            if (_pendingRows.size() >= kBatch || _pendingIssues.size() >= kBatch)
                flush();
            // The flag stops a repair event from repeating a report: after the 20th record the
            // count stays at 20 while repairs pass. The token is tested again after the report
            // because the sink may be where the user cancels.
            if (counted && _checked > 0 && _checked % 10 == 0) {
                report(CsvImportPhase::staging, QStringLiteral("Validating patient data"), _bytesRead.load());
                token.throwIfCancelled();
            }
        }
        events.reset();
        // A cancelled token can also just end the event stream, which looks like the end of the
        // file. Testing it before the last flush keeps a shortened read from being taken for a
        // complete one.
        if (token.isCancelled())
            return false;
        flush();
        return true;
    }

private:
    // One parse event into the pending batch; false for one that is not a row of its own (a
    // repair: its issue also arrives with its record).
    bool take(const CsvParseEvent& event)
    {
        if (const auto* r = std::get_if<CsvRecordEvent>(&event)) {
            ++_checked;
            // A repeated header counts as checked but as neither accepted nor for review, so those
            // two counts can add up to less than the checked one. It leaves a warning and no
            // staged row.
            if (isRepeatedHeader(r->record))
                _pendingIssues.append(CsvImportIssueDraft{QStringLiteral("repeated_header_skipped"),
                                                          QStringLiteral("warning"),
                                                          QStringLiteral("A repeated copy of the confirmed header was skipped."),
                                                          r->record.recordIndex + 1, std::nullopt});
            else
                add(prepareRecord(r->record));
            return true;
        }
        if (const auto* amb = std::get_if<CsvAmbiguousRecordEvent>(&event)) {
            ++_checked;
            // Extra cells can be joined only if one trailing field was found to take them. Any
            // other ambiguity, such as too few cells, has no clear repair and is held for review.
            add(_trailing && amb->issue.code == u"extra_cells" && _columns >= 1 ? prepareRecord(joinedExtraCells(*amb))
                                                                                : heldAmbiguous(*amb));
            return true;
        }
        if (const auto* is = std::get_if<CsvIssueEvent>(&event)) {
            ++_checked;
            add(rejectedIssue(*is));
            return true;
        }
        return false;
    }

    // Needs a full-width record in which each cell matches its header. A data row that shares a
    // few words with the header is therefore kept.
    bool isRepeatedHeader(const CsvLogicalRecord& record) const
    {
        bool repeated = _headerKnown && record.cells.size() == _columns;
        for (int i = 0; repeated && i < _columns; ++i)
            repeated = normalizeHeader(record.cells.at(i)) == _normalizedHeaders.at(i);
        return repeated;
    }

    // A record with more cells than columns, its extra cells joined into the trailing field.
    CsvLogicalRecord joinedExtraCells(const CsvAmbiguousRecordEvent& amb) const
    {
        // Called only when a trailing mapping exists, as it reads its destination. The cells are
        // joined with the file's own delimiter, which restores the text as it stood: with 3
        // columns and commas, a, b, c, d, e become a, b and "c,d,e".
        CsvLogicalRecord repaired;
        repaired.recordIndex = amb.recordIndex;
        repaired.cells = amb.cells.mid(0, _columns - 1);
        repaired.cells.append(amb.cells.mid(_columns - 1).join(_joiner));
        repaired.issues.append(CsvIssue{QStringLiteral("extra_cells_joined"), CsvIssueSeverity::repair, amb.recordIndex,
                                        PatientCsvSchema::definitionFor(_trailing->destination).key,
                                        QStringLiteral("Extra cells were joined into the confirmed trailing "
                                                       "notes field.")});
        return repaired;
    }

    static Prepared heldAmbiguous(const CsvAmbiguousRecordEvent& amb)
    {
        Prepared p;
        const std::int64_t n = amb.recordIndex + 1;
        // The issue is raised to blocking and numbered from 1 to match its row: record index 0
        // becomes row 1. No patient fields are stored, as it is unclear which cell belongs to
        // which column.
        CsvIssue issue = amb.issue;
        issue.severity = CsvIssueSeverity::blocking;
        issue.record = n;
        p.draft = CsvStagedRowDraft{n, QStringLiteral("ambiguous"), QStringLiteral("{}"),
                                    CsvImportCoordinator::sourceHash(amb.cells), std::nullopt, std::nullopt};
        p.issues.append(CsvImportIssueDraft::fromIssue(issue));
        return p;
    }

    static Prepared rejectedIssue(const CsvIssueEvent& is)
    {
        Prepared p;
        // An issue without a record index is filed under row 1. There are no cells to hash either,
        // so the issue's code takes their place.
        const std::int64_t n = is.issue.record ? *is.issue.record + 1 : 1;
        CsvIssue issue = is.issue;
        issue.record = n;
        p.draft = CsvStagedRowDraft{n, QStringLiteral("rejected"), QStringLiteral("{}"),
                                    CsvImportCoordinator::sourceHash({is.issue.code}), std::nullopt, std::nullopt};
        p.issues.append(CsvImportIssueDraft::fromIssue(issue));
        return p;
    }

    Prepared prepareRecord(const CsvLogicalRecord& record) const
    {
        const std::int64_t n = record.recordIndex + 1;
        // The parser's issues are copied and renumbered from its 0-based index to the 1-based row
        // number before normalizing, so that parser and normalizer issues end up under the same
        // number.
        QList<CsvIssue> issues = record.issues;
        for (auto& i : issues)
            i.record = n;
        const auto candidate = _normalizer.normalizeRecord(n, record.cells, issues, _mappings, _options);
        Prepared p;
        bool repairedRow = false;
        for (const auto& i : candidate.issues)
            if (i.severity == CsvIssueSeverity::repair)
                repairedRow = true;
        p.valid = !candidate.isBlocking();
        p.draft.sourceRecord = n;
        // Blocking comes before repair: a record that was repaired but still has a blocking issue
        // is rejected. Repairs made by the parser and by the normalizer count alike.
        p.draft.disposition = !p.valid     ? QStringLiteral("rejected")
                              : repairedRow ? QStringLiteral("repaired")
                                            : QStringLiteral("accepted");
        p.draft.canonicalJson = compact(candidate.fields);
        // For a record whose extra cells were joined, this hashes the joined cells and not the
        // ones first parsed.
        p.draft.sourceHash = CsvImportCoordinator::sourceHash(record.cells);
        for (const auto& i : candidate.issues)
            p.issues.append(CsvImportIssueDraft::fromIssue(i));
        return p;
    }

    // Accepted rows include repaired ones, while rejected and ambiguous rows both count for
    // review. The counters rise when a row is queued, so progress can run ahead of what is stored.
    void add(Prepared p)
    {
        _pendingRows.append(p.draft);
        _pendingIssues.append(p.issues);
        if (p.valid)
            ++_accepted;
        else
            ++_review;
    }

    // A batch's rows and their issues are committed together: a stop between two commits can
    // never leave a staged row without the issues that explain its disposition.
    void flush()
    {
        // Either list alone is reason enough to write: a skipped repeated header leaves an issue
        // without a row.
        if (!_pendingRows.isEmpty() || !_pendingIssues.isEmpty())
            _repository.stageBatch(_pendingRows, _pendingIssues, _sessionId);
        _pendingRows.clear();
        _pendingIssues.clear();
    }

    CsvImportRepository& _repository;
    const QString& _sessionId;
    const std::int64_t _length;
    const CsvImportCoordinator::ProgressSink& _sink;
    const CsvAnalysis& _analysis;
    const QList<CsvColumnMapping>& _mappings;
    const PatientCsvNormalizationOptions& _options;
    // The joiner, the header flag and the trailing mapping follow this member because their
    // initializers read the column count or stand beside it. Members are initialized in
    // declaration order, so moving it below them would make them read an unset value.
    const int _columns;
    const QString _joiner;
    const bool _headerKnown;
    const std::optional<CsvColumnMapping> _trailing;
    QStringList _normalizedHeaders;
    const PatientCsvNormalizer _normalizer{};
    std::atomic<std::int64_t> _bytesRead{0};
    std::int64_t _checked = 0, _accepted = 0, _review = 0;
    QList<CsvStagedRowDraft> _pendingRows;
    QList<CsvImportIssueDraft> _pendingIssues;
};

}  // namespace

CsvImportProgress CsvImportCoordinator::stage(const CsvAnalysis& analysis, const QList<CsvColumnMapping>& mappings,
                                              const PatientCsvNormalizationOptions& options,
                                              std::shared_ptr<const CsvByteSource> source,
                                              const CsvCancellationToken& token, const ProgressSink& sink)
{
    token.throwIfCancelled();
    const std::int64_t length = source->length();
    // All checks run before the session is created, so a refused request leaves nothing behind in
    // the repository.
    const std::int64_t ignored = ignoredColumnsOfValidRequest(analysis, mappings, options, *source, length);
    const JsonObject firstStats{{QStringLiteral("ignoredColumns"), whole(ignored)},
                                {QStringLiteral("repairedRows"), 0},
                                {QStringLiteral("ambiguousRows"), 0},
                                {QStringLiteral("rejectedRows"), 0}};
    const QString sessionId = _repository->createSession(compact(mappingDocument(analysis, mappings, options)),
                                                         analysis.sourceName, length, compact(firstStats));
    CsvImportActiveSessionRegistry::markActive(sessionId);
    // The destructor runs on each way out, by return or by exception, so an id cannot stay marked
    // for the rest of the process. It stands outside the try block, so the session is still marked
    // active while the handlers below discard it or set its state.
    struct Inactive {
        QString id;
        ~Inactive() { CsvImportActiveSessionRegistry::markInactive(id); }
    } inactive{sessionId};

    StagingPass pass(*_repository, sessionId, length, sink, analysis, mappings, options);
    pass.report(CsvImportPhase::staging, QStringLiteral("Reading and validating rows"), 0);
    // Looks at the token without throwing, because the session now exists and has to be discarded.
    if (token.isCancelled())
        return pass.cancelled();
    try {
        if (!pass.stageRecords(source, token))
            return pass.cancelled();
        // Planning starts only after the last batch is written, so the planner works on the
        // complete set of staged rows.
        _planner->buildPlan(sessionId);
        return pass.report(CsvImportPhase::preview, QStringLiteral("Review the import plan"), length);
    } catch (const CsvImportCancelled&) {
        return pass.cancelled();
    } catch (...) {
        // A failure to record the failed state is swallowed so that it does not hide the first
        // error. Once the inner handler has ended, the bare throw below passes on the original
        // exception.
        try {
            _repository->updateSessionState(sessionId, CsvImportPhase::failed);
        } catch (...) {
        }
        throw;
    }
}

// Joins two reads by source record number: a sample of rows, and the issues for those rows. Stored
// issues that cannot be turned back into an issue are left out.
CsvImportReview CsvImportCoordinator::loadReview(const QString& sessionId)
{
    if (!_repository->loadSession(sessionId))
        throw CsvImportCoordinatorException::forCode(QStringLiteral("session_unavailable"));
    const auto rows = _repository->loadPreviewSample(sessionId, kReviewRowsPerOutcome);
    QList<std::int64_t> records;
    for (const auto& r : rows)
        records.append(r.sourceRecord);
    CsvImportReview review;
    QHash<std::int64_t, QList<CsvIssue>> filed;
    for (const auto& record : _repository->loadIssuesForSourceRecords(sessionId, records, kReviewIssues)) {
        const auto issue = record.toIssue();
        if (!issue)
            continue;
        review.issues.append(*issue);
        // An issue without a source record appears in the review's own list but under no row.
        if (record.sourceRecord)
            filed[*record.sourceRecord].append(*issue);
    }
    for (const auto& r : rows) {
        CsvPreviewRow row;
        row.sourceRecord = r.sourceRecord;
        row.issues = filed.value(r.sourceRecord);
        // Ambiguous, rejected and merged rows take their stored outcome as it is. The rest are
        // judged by their issues too: a row stored as accepted with one warning shows as repaired,
        // and with no issues as valid.
        if (r.disposition == u"ambiguous")
            row.disposition = CsvPreviewDisposition::ambiguous;
        else if (r.disposition == u"reject" || r.disposition == u"rejected")
            row.disposition = CsvPreviewDisposition::rejected;
        else if (r.disposition == u"merged_duplicate")
            row.disposition = CsvPreviewDisposition::duplicate;
        else
            // A refused value (a warning: a phone, national ID, gender or e-mail left out) changes
            // what is imported as much as a repair does.
            row.disposition = r.disposition == u"repaired"
                                      || std::any_of(row.issues.cbegin(), row.issues.cend(),
                                                     [](const CsvIssue& i) { return i.severity != CsvIssueSeverity::blocking; })
                                  ? CsvPreviewDisposition::repaired
                                  : CsvPreviewDisposition::valid;
        row.values = decodeObject(r.canonicalJson);
        review.rows.append(row);
    }
    return review;
}

CsvImportPlan CsvImportCoordinator::loadPlan(const QString& sessionId)
{
    const auto session = _repository->loadSession(sessionId);
    if (!session)
        throw CsvImportCoordinatorException::forCode(QStringLiteral("session_unavailable"));
    // The plan's numbers are read from the session's statistics, which staging first writes with
    // zeros and without patient counts. Requiring one of these states keeps such early figures
    // from being shown as a plan.
    if (session->state != CsvImportPhase::readyToCommit && session->state != CsvImportPhase::finalizing)
        throw CsvImportCoordinatorException::forCode(QStringLiteral("plan_unavailable"));
    const JsonObject stats = decodeObject(session->statsJson);
    CsvImportPlan p;
    p.newPatients = CsvImportJsonNumber::readWhole(stats.value(QStringLiteral("newPatients")));
    p.matchedPatients = CsvImportJsonNumber::readWhole(stats.value(QStringLiteral("matchedPatients")));
    p.updatedPatients = CsvImportJsonNumber::readWhole(stats.value(QStringLiteral("updatedPatients")));
    p.repairedRows = CsvImportJsonNumber::readWhole(stats.value(QStringLiteral("repairedRows")));
    p.ambiguousRows = CsvImportJsonNumber::readWhole(stats.value(QStringLiteral("ambiguousRows")));
    p.rejectedRows = CsvImportJsonNumber::readWhole(stats.value(QStringLiteral("rejectedRows")));
    p.ignoredColumns = CsvImportJsonNumber::readWhole(stats.value(QStringLiteral("ignoredColumns")));
    p.generatedPatientNumbers = CsvImportJsonNumber::readWhole(stats.value(QStringLiteral("generatedPatientNumbers")));
    p.mergedDuplicateRows = CsvImportJsonNumber::readWhole(stats.value(QStringLiteral("mergedDuplicateRows")));
    return p;
}

CsvImportResult CsvImportCoordinator::commit(const QString& sessionId, const CsvImportPolicy& policy,
                                             const CsvCancellationToken& token,
                                             const std::function<void(const CsvCommitProgress&)>& progress)
{
    if (progress)
        progress(CsvCommitProgress{CsvCommitProgress::Stage::confirming, 0, 0});
    token.throwIfCancelled();
    // The digest is taken before the user is asked, and the grant is requested for this session
    // and digest. The same policy must go to the digest and to the commit, since it is part of
    // what was authorized.
    const QByteArray digest = _committer->authorizationDigest(sessionId, policy);
    token.throwIfCancelled();
    // This callback has to be set for a commit, as it is called without a test; refresh and sync
    // are optional. An exception from it leaves the session's state unchanged.
    const PrivilegedActionGrant grant = _callbacks.authorize(sessionId, digest);
    // A stop asked for while the user confirmed: the grant is left unused and expires.
    token.throwIfCancelled();
    CsvImportResult result;
    try {
        _repository->updateSessionState(sessionId, CsvImportPhase::finalizing);
        result = _committer->commit(sessionId, grant, policy, &token, progress);
    } catch (const CsvCommitException&) {
        // These three types pass through unchanged so that the caller can tell a commit error, a
        // denied grant and a cancellation apart. Without its own clause, a cancellation would fall
        // into the last handler and be reported as a failed commit.
        throw;
    } catch (const PrivilegedActionDenied&) {
        throw;
    } catch (const CsvImportCancelled&) {
        throw;
    } catch (...) {
        throw CsvImportCoordinatorException::forCode(QStringLiteral("commit_failed"));
    }
    // The commit's own warnings stay; the post-commit ones follow them.
    QList<CsvIssue> warnings = result.warnings;
    const int before = int(warnings.size());
    // The patients are already imported here, so a failing refresh becomes a warning: an exception
    // would make a finished import look failed. The sync below has its own try block and runs even
    // if the refresh failed.
    try {
        if (_callbacks.refresh)
            _callbacks.refresh();
    } catch (...) {
        warnings.append(CsvIssue{QStringLiteral("post_commit_refresh_pending"), CsvIssueSeverity::warning, std::nullopt,
                                 std::nullopt, QStringLiteral("Patients were imported, but one screen may need a manual refresh.")});
    }
    try {
        if (_callbacks.sync)
            _callbacks.sync();
    } catch (...) {
        warnings.append(CsvIssue{QStringLiteral("post_commit_sync_pending"), CsvIssueSeverity::warning, std::nullopt,
                                 std::nullopt,
                                 QStringLiteral("Patients were imported locally and will sync when the connection is available.")});
    }
    // A copy is made only if one of the two callbacks added a warning. With 2 warnings from the
    // commit and a failed sync the copy carries 3, the new one last.
    return warnings.size() > before ? result.copyWithWarnings(warnings) : result;
}

void CsvImportCoordinator::discard(const QString& sessionId)
{
    // The id is unmarked after the discard, and also when the discard throws, so a failed attempt
    // does not keep it in the active set.
    struct Inactive {
        QString id;
        ~Inactive() { CsvImportActiveSessionRegistry::markInactive(id); }
    } inactive{sessionId};
    _repository->discardSession(sessionId);
}

void CsvImportCoordinator::exportRejectedRows(const QString& sessionId, const QString& destinationPath)
{
    // Nothing is caught here, so an error while reading the session or writing the file reaches
    // the caller as it was thrown.
    CsvRejectedRowsExporter(_repository).write(sessionId, destinationPath);
}
