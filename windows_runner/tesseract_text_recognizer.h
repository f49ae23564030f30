#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tessaro::ocr {

// The printed text of one image file, read by Tesseract with the clinic's languages
// (English and Hindi, those whose trained data is installed). A new engine is made for
// every call and nothing is cached. The result is the recognised lines in the engine's
// order joined by one line feed, as UTF-8, at most kMaximumTextBytes: a line that would
// pass the bound is dropped with every line after it, never cut. Every failure (no
// language, a missing or unreadable file, something that is not an image, an image
// wider or taller than kMaximumImageDimension, a failed recognition) gives empty text.
class TesseractTextRecognizer {
public:
    static constexpr qsizetype kMaximumTextBytes = 65536;
    static constexpr int kMaximumImageDimension = 10000;

    // Languages tried in this order; the first set the engine accepts is used.
    static QStringList languageCandidates();

    static QByteArray recognize(const QString& path);
    // The line assembly with its byte bound (public for its tests).
    static QByteArray joinLines(const QList<QByteArray>& lines);
};

}  // namespace tessaro::ocr
