#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

class QImage;

// The stored form of a patient's long free-text fields: the empty text as zero
// bytes, any other text as one zlib stream (RFC 1950) of its UTF-8 bytes written at
// compression level 1. And the JPEG re-encoding of patient photos and document scans
// within a fixed byte budget (Qt's image classes; no GUI is needed).
//
// Images are outside input: the encoded bytes and the pixel size the header declares
// are both capped before anything is decoded, and the decoder's own allocation is
// capped as well, so a small file that unpacks to a huge image is refused rather
// than decoded.
class CompressionEngine {
public:
    static constexpr qsizetype kMaximumImageInputBytes = 32 * 1024 * 1024;
    static constexpr qint64 kMaximumImagePixels = 50'000'000;
    static constexpr int kMaximumImageSide = 16384;
    static constexpr int kDecoderAllocationLimitMiB = 256;

    static constexpr int kProfileWidth = 900;
    static constexpr qsizetype kProfileBudgetBytes = 122880;
    static constexpr int kDocumentLongSide = 800;
    static constexpr qsizetype kDocumentBudgetBytes = 30720;
    static constexpr int kMinimumShrinkWidth = 64;

    // Profile photo: orientation applied, at most 900 px wide, blurred (radius 1),
    // within 120 KiB. nullopt when the bytes do not decode or exceed the caps.
    static std::optional<QByteArray> compressProfilePhotoBytes(QByteArrayView imageBytes);
    // Document or prescription photo: orientation applied, longer side at most 800 px,
    // within 30 KiB. nullopt (logged) when it cannot be decoded or exceeds the caps.
    static std::optional<QByteArray> compressDocumentBytes(QByteArrayView imageBytes);
    // nullopt also when no file exists at the path or it is larger than the byte cap.
    static std::optional<QByteArray> compressDocument(const QString& filePath);
    // The JPEG at the highest quality (up to 100) within the budget, at the first width
    // (shrunk by 0.85 steps down to 64 px) at which a ladder quality fits; at 64 px or
    // less the quality-20 output even when it is over the budget.
    static QByteArray encodeWithinBudget(const QImage& image, qsizetype budget);
    // Decodes with the caps and the orientation applied; nullopt when refused.
    static std::optional<QImage> decodeCapped(QByteArrayView imageBytes);
    static QImage gaussianBlurRadius1(const QImage& image);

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
