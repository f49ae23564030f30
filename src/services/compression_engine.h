#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The stored form of a patient's long free-text fields: the empty text as zero
// bytes, any other text as one zlib stream (RFC 1950) of its UTF-8 bytes written at
// compression level 1. (Only the text codecs live here; the photo codecs need the
// GUI image classes.)
class CompressionEngine {
public:
    // Largest decompressed text accepted. Stored bytes are outside input (a restored
    // or imported row), so inflation is bounded rather than trusted.
    static constexpr qsizetype maxDecompressedBytes = 16 * 1024 * 1024;

    static QByteArray compressText(const QString& text);
    // Lenient, for display only: the empty text for zero bytes and on any failure
    // (logged as "Decompression error: " with the code).
    static QString decompressText(QByteArrayView bytes);
    // Strict: zero bytes give the empty text; a bad header, preset dictionary, failed
    // inflate, wrong Adler-32, truncated stream or oversized result fails with
    // FormatError "compressed_patient_text_invalid"; malformed UTF-8 with
    // "compressed_patient_text_utf8_invalid". Concatenated streams are appended.
    static QString decompressTextStrict(QByteArrayView bytes);
};
