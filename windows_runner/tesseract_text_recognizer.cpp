#include "tesseract_text_recognizer.h"

#include <QImage>
#include <QImageReader>
#include <QPainter>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <memory>

namespace tessaro::ocr {

namespace {

struct TessApiEnd {
    void operator()(tesseract::TessBaseAPI* api) const
    {
        api->End();
        delete api;
    }
};

std::unique_ptr<tesseract::TessBaseAPI, TessApiEnd> makeEngine()
{
    for (const QString& languages : TesseractTextRecognizer::languageCandidates()) {
        std::unique_ptr<tesseract::TessBaseAPI, TessApiEnd> api(new tesseract::TessBaseAPI());
        // Tesseract writes notes ("Estimating resolution ...") to its debug file;
        // the program keeps its standard error for real failures.
        api->SetVariable("debug_file", "/dev/null");
        if (api->Init(nullptr, languages.toUtf8().constData(), tesseract::OEM_LSTM_ONLY) == 0)
            return api;
    }
    return nullptr;
}

// The image's first frame on white, as 24-bit RGB. Transparent areas become white,
// which is what a page behind a transparent scan shows.
std::optional<QImage> decodeFirstFrame(const QString& path)
{
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // Refused before decoding when the header tells; checked again after for readers
    // that cannot tell in advance.
    if (size.isValid()
        && (size.width() > TesseractTextRecognizer::kMaximumImageDimension
            || size.height() > TesseractTextRecognizer::kMaximumImageDimension))
        return std::nullopt;
    QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    if (image.width() > TesseractTextRecognizer::kMaximumImageDimension
        || image.height() > TesseractTextRecognizer::kMaximumImageDimension)
        return std::nullopt;
    QImage page(image.size(), QImage::Format_RGB888);
    page.fill(Qt::white);
    {
        QPainter painter(&page);
        painter.drawImage(0, 0, image);
    }
    return page;
}

}  // namespace

QStringList TesseractTextRecognizer::languageCandidates()
{
    return {QStringLiteral("eng+hin"), QStringLiteral("eng"), QStringLiteral("hin")};
}

QByteArray TesseractTextRecognizer::joinLines(const QList<QByteArray>& lines)
{
    QByteArray text;
    for (const QByteArray& line : lines) {
        if (text.size() + line.size() + 1 > kMaximumTextBytes)
            break;
        if (!text.isEmpty())
            text.append('\n');
        text.append(line);
    }
    return text;
}

QByteArray TesseractTextRecognizer::recognize(const QString& path)
{
    try {
        auto engine = makeEngine();
        if (!engine)
            return {};
        const std::optional<QImage> page = decodeFirstFrame(path);
        if (!page)
            return {};
        engine->SetImage(page->constBits(), page->width(), page->height(), 3, int(page->bytesPerLine()));
        if (engine->Recognize(nullptr) != 0)
            return {};
        QList<QByteArray> lines;
        std::unique_ptr<tesseract::ResultIterator> it(engine->GetIterator());
        if (it) {
            do {
                std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
                QByteArray line = raw ? QByteArray(raw.get()) : QByteArray();
                while (line.endsWith('\n') || line.endsWith('\r'))
                    line.chop(1);
                // Re-encoded through UTF-16 so that the answer is valid UTF-8 whatever
                // the engine produced (invalid sequences become U+FFFD).
                lines.append(QString::fromUtf8(line).toUtf8());
            } while (it->Next(tesseract::RIL_TEXTLINE));
        }
        return joinLines(lines);
    } catch (...) {
        return {};
    }
}

}  // namespace tessaro::ocr
