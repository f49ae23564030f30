#include "services/csv_import/streaming_csv_parser.h"

#include "runtime/text_utils.h"
#include "services/csv_import/csv_import_limits.h"
#include "services/csv_import/csv_issue_text.h"

#include <deque>

namespace {

enum class ParserState { unquoted, quoted, quoteClosed };

enum RepairBit : unsigned {
    controlCharacterBit = 1u,
    unexpectedQuoteBit = 2u,
    missingTrailingCellsBit = 4u,
};

constexpr CsvIssueText kControlCharacterRemoved = {"control_character_removed", CsvIssueSeverity::repair,
                                                   "Unsupported control characters were removed from this row."};
constexpr CsvIssueText kUnexpectedQuoteRepaired = {"unexpected_quote_repaired", CsvIssueSeverity::repair,
                                                   "A misplaced quote was retained as text."};
constexpr CsvIssueText kMissingTrailingCells = {"missing_trailing_cells", CsvIssueSeverity::repair,
                                                "Missing trailing cells were filled with empty values."};
constexpr CsvIssueText kColumnLimit = {"column_limit", CsvIssueSeverity::blocking,
                                       "A row exceeded the 128-column import limit."};
constexpr CsvIssueText kFieldSizeLimit = {"field_size_limit", CsvIssueSeverity::blocking,
                                          "A field exceeded the 1 MiB import limit."};
constexpr CsvIssueText kRecordLineLimit = {"record_line_limit", CsvIssueSeverity::blocking,
                                           "A row exceeded the multiline record limit."};
constexpr CsvIssueText kExtraCells = {"extra_cells", CsvIssueSeverity::blocking,
                                      "This row contains more cells than the confirmed schema."};
constexpr CsvIssueText kRowLimit = {"row_limit", CsvIssueSeverity::blocking,
                                    "The CSV exceeded the 100,000-row import limit."};
constexpr CsvIssueText kUnclosedQuote = {"unclosed_quote", CsvIssueSeverity::blocking,
                                         "A quoted field was not closed before the file ended."};

bool isControl(char16_t c)
{
    return (c < 32 && c != u'\t') || c == 127;
}

// UTF-8 size of the field being read, from its UTF-16 units: a surrogate pair is 4
// bytes, any lone surrogate 3. A high surrogate is held until the next unit; while
// held it already counts as the 3 bytes it costs at least, so the limit check never
// lets a field end above the bound.
class Utf8FieldByteCounter {
public:
    void add(char16_t u)
    {
        if (_pendingHigh) {
            _pendingHigh = false;
            if (u >= 0xDC00 && u <= 0xDFFF) {
                _bytes += 4;
                return;
            }
            _bytes += 3;
        }
        if (u < 0x80)
            _bytes += 1;
        else if (u < 0x800)
            _bytes += 2;
        else if (u >= 0xD800 && u <= 0xDBFF)
            _pendingHigh = true;
        else
            _bytes += 3;
    }
    std::int64_t bytes() const { return _bytes + (_pendingHigh ? 3 : 0); }
    void reset()
    {
        _bytes = 0;
        _pendingHigh = false;
    }

private:
    std::int64_t _bytes = 0;
    bool _pendingHigh = false;
};

class ParserStream final : public CsvParseEventStream {
public:
    ParserStream(std::unique_ptr<CsvTextStream> input, const CsvDialect& dialect, CsvCancellationToken token)
        : _input(std::move(input)),
          _token(std::move(token)),
          _delimiter(CsvDelimiters::character(dialect.delimiter)),
          _headerRecordIndex(dialect.headerRecordIndex),
          _firstRecordIndex(dialect.firstRecordIndex),
          _columnCount(dialect.columnCount)
    {
    }

    bool next(CsvParseEvent& event) override
    {
        try {
            return pull(event);
        } catch (...) {
            _finished = true;
            _pending.clear();
            _input.reset();
            throw;
        }
    }

private:
    bool pull(CsvParseEvent& event)
    {
        for (;;) {
            if (!_pending.empty()) {
                event = std::move(_pending.front());
                _pending.pop_front();
                return true;
            }
            if (_finished)
                return false;
            if (_stopped) {
                // After "row_limit" nothing more is read.
                _finished = true;
                _input.reset();
                continue;
            }
            if (_pos < _chunk.size()) {
                consumeSome();
                continue;
            }
            _token.throwIfCancelled();
            QString chunk;
            if (!_input->next(chunk)) {
                _token.throwIfCancelled();
                finish();
                _finished = true;
                _input.reset();
                continue;
            }
            _token.throwIfCancelled();
            _chunk = std::move(chunk);
            _pos = 0;
        }
    }

    // A unit that only extends the current field in the current state.
    bool isPlain(char16_t c) const
    {
        if (c < 32)
            return c == u'\t' && (_state == ParserState::quoted || _delimiter != u'\t');
        return c != u'"' && c != 127 && (_state == ParserState::quoted || c != _delimiter);
    }

    // Handles units of the current chunk until an event is pending or the chunk ends.
    void consumeSome()
    {
        const auto* p = reinterpret_cast<const char16_t*>(_chunk.utf16());
        const qsizetype n = _chunk.size();
        while (_pos < n && _pending.empty() && !_stopped) {
            if (_unitsSinceCheck >= CsvImportLimits::parserCheckEveryUnits) {
                _unitsSinceCheck = 0;
                _token.throwIfCancelled();
            }
            const char16_t c = p[_pos];
            if (!_crPending && !_discarding && _state != ParserState::quoteClosed && isPlain(c)) {
                qsizetype end = _pos + 1;
                while (end < n && isPlain(p[end]))
                    ++end;
                _hasContent = true;
                appendRun(p + _pos, end - _pos);
                _unitsSinceCheck += end - _pos;
                _pos = end;
                continue;
            }
            consume(c);
            ++_pos;
            ++_unitsSinceCheck;
        }
    }

    void consume(char16_t c)
    {
        if (_crPending) {
            _crPending = false;
            if (c == u'\n')
                return;
        }
        if (c == u'\r') {
            _crPending = true;
            consumeLineEnding();
            return;
        }
        if (c == u'\n') {
            consumeLineEnding();
            return;
        }
        if (_discarding) {
            trackDiscardedQuotes(c);
            return;
        }
        _hasContent = true;
        if (isControl(c)) {
            addRepair(controlCharacterBit, kControlCharacterRemoved);
            return;
        }
        switch (_state) {
        case ParserState::unquoted:
            if (c == u'"')
                _state = ParserState::quoted;
            else if (c == _delimiter)
                finishFieldAtDelimiter();
            else
                appendUnit(c);
            return;
        case ParserState::quoted:
            if (c == u'"')
                _state = ParserState::quoteClosed;
            else
                appendUnit(c);
            return;
        case ParserState::quoteClosed:
            if (c == u'"') {
                appendUnit(u'"');
                _state = ParserState::quoted;
            } else if (c == _delimiter) {
                finishFieldAtDelimiter();
            } else {
                addRepair(unexpectedQuoteBit, kUnexpectedQuoteRepaired);
                appendUnit(u'"');
                if (!_discarding)
                    appendUnit(c);
                _state = ParserState::quoted;
            }
            return;
        }
    }

    // A record being discarded still follows its quotes, so that a limit hit inside a
    // quoted multi-line field discards the whole field instead of reading the rest of
    // its lines as new records (which would stage fragments of one cell as patients).
    void trackDiscardedQuotes(char16_t c)
    {
        if (isControl(c))
            return;
        switch (_state) {
        case ParserState::unquoted:
            if (c == u'"')
                _state = ParserState::quoted;
            return;
        case ParserState::quoted:
            if (c == u'"')
                _state = ParserState::quoteClosed;
            return;
        case ParserState::quoteClosed:
            _state = c == _delimiter ? ParserState::unquoted : ParserState::quoted;
            return;
        }
    }

    void consumeLineEnding()
    {
        if (_discarding) {
            // Inside quotes the discarded record goes on, but never past its 101st
            // line, the same bound that drops any other record.
            if (_state == ParserState::quoted && ++_lineCount <= CsvImportLimits::maxLinesPerRecord)
                return;
            resetRecord();
            return;
        }
        if (_state != ParserState::quoted) {
            finishRecord();
            return;
        }
        ++_lineCount;
        if (_lineCount <= CsvImportLimits::maxLinesPerRecord) {
            appendUnit(u'\n');
            return;
        }
        _pending.push_back(CsvIssueEvent{kRecordLineLimit.issue(_recordIndex)});
        resetRecord();
    }

    void appendUnit(char16_t c)
    {
        _counter.add(c);
        if (_counter.bytes() > CsvImportLimits::maxFieldUtf8Bytes) {
            startDiscarding(kFieldSizeLimit);
            return;
        }
        _field.append(QChar(c));
    }

    void appendRun(const char16_t* p, qsizetype n)
    {
        for (qsizetype i = 0; i < n; ++i) {
            _counter.add(p[i]);
            if (_counter.bytes() > CsvImportLimits::maxFieldUtf8Bytes) {
                startDiscarding(kFieldSizeLimit);
                return;
            }
        }
        _field.append(reinterpret_cast<const QChar*>(p), n);
    }

    void finishFieldAtDelimiter()
    {
        if (_cells.size() >= CsvImportLimits::maxColumns - 1) {
            startDiscarding(kColumnLimit);
            return;
        }
        finishField();
        _state = ParserState::unquoted;
    }

    void finishField()
    {
        _cells.append(std::move(_field));
        _field = QString();
        _counter.reset();
    }

    void startDiscarding(const CsvIssueText& text)
    {
        _pending.push_back(CsvIssueEvent{text.issue(_recordIndex)});
        _discarding = true;
        clearRecordContent();
    }

    void clearRecordContent()
    {
        _field = QString();
        _counter.reset();
        _cells.clear();
        _issues.clear();
        _repairs = 0;
    }

    void resetRecord()
    {
        ++_recordIndex;
        _state = ParserState::unquoted;
        _lineCount = 1;
        _discarding = false;
        _hasContent = false;
        clearRecordContent();
    }

    void addRepair(RepairBit bit, const CsvIssueText& text)
    {
        if (_repairs & bit)
            return;
        _repairs |= bit;
        _issues.append(text.issue(_recordIndex));
    }

    void finishRecord()
    {
        finishField();
        bool blank = true;
        for (const QString& cell : std::as_const(_cells)) {
            for (const QChar ch : cell) {
                if (!TextUtils::isTrimmable(ch.unicode())) {
                    blank = false;
                    break;
                }
            }
            if (!blank)
                break;
        }
        if (blank || _recordIndex < _firstRecordIndex || _recordIndex == _headerRecordIndex) {
            resetRecord();
            return;
        }
        ++_dataRows;
        if (_dataRows > CsvImportLimits::maxDataRows) {
            _pending.push_back(CsvIssueEvent{kRowLimit.issue(_recordIndex)});
            _stopped = true;
            resetRecord();
            return;
        }
        if (_cells.size() <= _columnCount) {
            if (_cells.size() < _columnCount) {
                while (_cells.size() < _columnCount)
                    _cells.append(QString());
                addRepair(missingTrailingCellsBit, kMissingTrailingCells);
            }
            for (const CsvIssue& issue : std::as_const(_issues))
                _pending.push_back(CsvRepairEvent{issue});
            _pending.push_back(CsvRecordEvent{CsvLogicalRecord{_recordIndex, std::move(_cells), std::move(_issues)}});
        } else {
            _pending.push_back(
                CsvAmbiguousRecordEvent{_recordIndex, std::move(_cells), kExtraCells.issue(_recordIndex)});
        }
        _cells = QStringList();
        _issues = QList<CsvIssue>();
        resetRecord();
    }

    void finish()
    {
        if (_discarding) {
            resetRecord();
            return;
        }
        if (_state == ParserState::quoted) {
            _pending.push_back(CsvIssueEvent{kUnclosedQuote.issue(_recordIndex)});
            resetRecord();
            return;
        }
        if (!_hasContent && _cells.isEmpty() && _field.isEmpty())
            return;
        finishRecord();
    }

    std::unique_ptr<CsvTextStream> _input;
    CsvCancellationToken _token;
    const char16_t _delimiter;
    const std::int64_t _headerRecordIndex;
    const std::int64_t _firstRecordIndex;
    const qsizetype _columnCount;

    QString _chunk;
    qsizetype _pos = 0;
    std::int64_t _unitsSinceCheck = 0;
    std::deque<CsvParseEvent> _pending;
    bool _finished = false;

    ParserState _state = ParserState::unquoted;
    QString _field;
    Utf8FieldByteCounter _counter;
    QStringList _cells;
    QList<CsvIssue> _issues;
    unsigned _repairs = 0;
    std::int64_t _recordIndex = 0;
    std::int64_t _dataRows = 0;
    int _lineCount = 1;
    bool _crPending = false;
    bool _discarding = false;
    bool _hasContent = false;
    bool _stopped = false;
};

}  // namespace

std::unique_ptr<CsvParseEventStream> StreamingCsvParser::parse(std::unique_ptr<CsvTextStream> input,
                                                               const CsvDialect& dialect,
                                                               const CsvCancellationToken& token) const
{
    return std::make_unique<ParserStream>(std::move(input), dialect, token);
}
