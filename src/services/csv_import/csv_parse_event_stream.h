#pragma once

#include "services/csv_import/csv_parse_event.h"

// A single-use pull stream of parse events in file order. next() throws
// CsvImportCancelled, or passes on an error of the text input, after the events
// already returned. Destroying the stream stops the parse and releases the input.
class CsvParseEventStream {
public:
    virtual ~CsvParseEventStream() = default;
    // Stores the next event and returns true, or returns false at the end.
    virtual bool next(CsvParseEvent& event) = 0;
};
