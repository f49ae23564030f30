#pragma once

#include "services/csv_import/csv_byte_source.h"
#include "services/csv_import/csv_cancellation_token.h"
#include "services/csv_import/csv_decoded_stream.h"

#include <memory>

// Turns a byte source into decoded text. It reads a bounded probe of the first
// 65,536 bytes to recognise the encoding (byte-order mark, strict UTF-8, BOM-less
// UTF-16, then the Windows-1252 fallback) and then streams the whole source through
// the size bound, the mark skip and a strict decoder, one chunk at a time.
//
// Holds no state; one instance serves every import.
class CsvTextDecoder {
public:
    // Throws CsvDecodeException ("invalid_source_length", "source_too_large",
    // "source_unreadable", "binary_source") or CsvImportCancelled before a stream
    // exists. The returned text stream is lazy (the source is opened a second time on
    // its first read) and throws CsvDecodeException ("source_too_large",
    // "source_unreadable", "truncated_bom", "invalid_encoding") or CsvImportCancelled
    // after the text decoded so far. The stream keeps the source alive.
    CsvDecodedStream open(std::shared_ptr<const CsvByteSource> source, const CsvCancellationToken& token) const;
};
