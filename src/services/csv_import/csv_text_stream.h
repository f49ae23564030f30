#pragma once

#include <QString>
#include <memory>

// A single-use pull stream of decoded text (UTF-16 chunks). Errors found while
// reading are thrown from next(), after the chunks that preceded them were returned.
class CsvTextStream {
public:
    virtual ~CsvTextStream() = default;
    // Stores the next non-empty chunk and returns true, or returns false at the end.
    virtual bool next(QString& chunk) = 0;

    // A stream over text already in memory (the analysis sample), in one chunk.
    static std::unique_ptr<CsvTextStream> fromText(QString text);
};
