#pragma once

#include <QString>

#include "services/csv_import/csv_byte_reader.h"

#include <cstdint>
#include <memory>

// A patient CSV as the import reads it: a source that can be read from the start
// more than once (analysis, then staging). The reported length may be wrong; the
// decoder checks it and counts again while reading.
class CsvByteSource {
public:
    virtual ~CsvByteSource() = default;
    virtual std::int64_t length() const = 0;
    // A fresh, independent read from the first byte. May throw when the source
    // cannot be opened.
    virtual std::unique_ptr<CsvByteReader> open() const = 0;
    // The name the screens show (the chosen file's name); empty when the source has none.
    virtual QString displayName() const { return QString(); }
};
