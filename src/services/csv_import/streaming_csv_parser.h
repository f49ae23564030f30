#pragma once

#include "services/csv_import/csv_cancellation_token.h"
#include "services/csv_import/csv_dialect.h"
#include "services/csv_import/csv_parse_event_stream.h"
#include "services/csv_import/csv_text_stream.h"

#include <memory>

// Turns decoded text into parse events one record at a time under a confirmed
// dialect: RFC-style quoting (a quoted field may hold separators and line breaks, a
// doubled quote is one quote), three reported repairs (control characters removed,
// a misplaced quote kept as text, short records padded), the per-field, per-record
// and per-file limits, and skipping of blank lines, the lines above the header and
// the header itself. Malformed input never fails the stream.
//
// Memory: one record at a time (at most 128 cells, each at most 1 MiB of UTF-8) and
// one input chunk; the file is never buffered.
//
// Holds no state; one instance serves every import.
class StreamingCsvParser {
public:
    // Uses the dialect's delimiter, headerRecordIndex, firstRecordIndex and columnCount.
    std::unique_ptr<CsvParseEventStream> parse(std::unique_ptr<CsvTextStream> input, const CsvDialect& dialect,
                                               const CsvCancellationToken& token) const;
};
