#pragma once

#include "services/csv_import/csv_encoding_kind.h"
#include "services/csv_import/csv_text_stream.h"

#include <QString>
#include <memory>
#include <optional>

// What the decoder found: the encoding, the text without its byte-order mark, and a
// note when the encoding was only inferred (the user must then confirm it).
struct CsvDecodedStream {
    CsvEncodingKind encoding = CsvEncodingKind::utf8;
    std::unique_ptr<CsvTextStream> text;
    std::optional<QString> note;
};
