// Text recognition of images rendered here (English and Hindi lines), the line
// assembly with its byte bound, and the failures that all end in empty text.
#include "document_ocr_channel.h"
#include "in_process_messenger.h"
#include "main_window.h"
#include "tesseract_text_recognizer.h"

#include "device_crypto_environment.h"

#include "support/wait_until.h"
#include <QFile>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

using tessaro::ocr::TesseractTextRecognizer;

// Draws black text on white, one row for each line, saves it as PNG and returns the path so that
// the call can be nested.
QString renderLines(const QString& path, const QStringList& lines, const QString& family)
{
    // Each line takes 110 pixels and 60 are added once: three lines give a height of 390, a single
    // one 170.
    QImage image(1400, 110 * int(lines.size()) + 60, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font(family);
    font.setPixelSize(48);
    painter.setFont(font);
    painter.setPen(Qt::black);
    // Baselines lie at 90, 200, 310 and so on, which leaves 80 pixels below the last one whatever
    // the number of lines.
    for (int i = 0; i < lines.size(); ++i)
        painter.drawText(40, 90 + 110 * i, lines.at(i));
    // Ends painting before the image is saved, since the painter has to let go of it first.
    painter.end();
    image.save(path, "PNG");
    return path;
}

TEST(TesseractRecognition, ReadsEnglishAndHindiLinesOfARenderedPng)
{
    QTemporaryDir dir;
    const QStringList english = {QStringLiteral("Patient Ramesh Kumar"), QStringLiteral("Review after two weeks"),
                                 QStringLiteral("Tablet Paracetamol 500 mg")};
    const QString englishPath = renderLines(dir.filePath(QStringLiteral("english.png")), english, QStringLiteral("Noto Sans"));
    const QByteArray englishText = TesseractTextRecognizer::recognize(englishPath);
    // Three lines joined by two line feeds, none at the end.
    EXPECT_EQ(QString::fromUtf8(englishText), english.join(u'\n'));

    // One English line above two Hindi ones, so a single image needs both scripts. The comparison
    // is exact, including the line feeds.
    const QStringList mixed = {QStringLiteral("Dental clinic"), QStringLiteral("नमस्ते डॉक्टर"),
                               QStringLiteral("दवा दिन में दो बार")};
    const QString mixedPath = renderLines(dir.filePath(QStringLiteral("hindi.png")), mixed, QStringLiteral("Noto Sans Devanagari"));
    const QString mixedText = QString::fromUtf8(TesseractTextRecognizer::recognize(mixedPath));
    EXPECT_EQ(mixedText, mixed.join(u'\n'));
}

TEST(TesseractRecognition, FailuresGiveEmptyText)
{
    QTemporaryDir dir;
    EXPECT_TRUE(TesseractTextRecognizer::recognize(dir.filePath(QStringLiteral("missing.png"))).isEmpty());
    // The name promises a PNG but the content is plain text, so the extension alone must not be
    // enough.
    const QString textFile = dir.filePath(QStringLiteral("notes.png"));
    QFile f(textFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("%PDF-1.4 not an image at all\n");
    f.close();
    EXPECT_TRUE(TesseractTextRecognizer::recognize(textFile).isEmpty());
    // Larger than the engine's bound in one direction only: refused, never scaled down.
    QImage wide(TesseractTextRecognizer::kMaximumImageDimension + 1, 40, QImage::Format_Grayscale8);
    wide.fill(Qt::white);
    // The save is asserted, so an empty result cannot come from a file that was never written.
    const QString widePath = dir.filePath(QStringLiteral("wide.png"));
    ASSERT_TRUE(wide.save(widePath));
    EXPECT_TRUE(TesseractTextRecognizer::recognize(widePath).isEmpty());
    // An image without text.
    QImage blank(400, 300, QImage::Format_RGB32);
    // Unlike the cases above, this is a readable image of ordinary size, so the empty text here
    // means that nothing was found in it.
    blank.fill(Qt::white);
    const QString blankPath = dir.filePath(QStringLiteral("blank.jpg"));
    ASSERT_TRUE(blank.save(blankPath));
    EXPECT_TRUE(TesseractTextRecognizer::recognize(blankPath).isEmpty());
}

TEST(TesseractRecognition, LinesAreJoinedWithinTheByteBound)
{
    using Lines = QList<QByteArray>;
    EXPECT_EQ(TesseractTextRecognizer::joinLines({"a", "b", "c"}), QByteArray("a\nb\nc"));
    // An empty line adds only its separator, and nothing while the text is empty.
    EXPECT_EQ(TesseractTextRecognizer::joinLines({"", "a", "", "b"}), QByteArray("a\n\nb"));
    const QByteArray line(1000, 'x');
    // 70 lines of 1000 bytes with 69 separators would make 70069 bytes, well past the bound, so
    // the end has to be cut.
    Lines many;
    for (int i = 0; i < 70; ++i)
        many.append(line);
    const QByteArray joined = TesseractTextRecognizer::joinLines(many);
    EXPECT_LE(joined.size(), TesseractTextRecognizer::kMaximumTextBytes);
    // 65 lines and 64 line feeds make 65064 bytes; one more line with its separator would make
    // 66065.
    EXPECT_EQ(joined.size(), 65 * 1000 + 64);  // 65 whole lines; the 66th would pass the bound
    // The cut falls between lines, never inside one, so a multi-byte character cannot be split by
    // it.
    EXPECT_TRUE(joined.endsWith(line));
    // A first line that alone would pass the bound leaves the text empty.
    EXPECT_TRUE(TesseractTextRecognizer::joinLines({QByteArray(65536, 'y')}).isEmpty());
    // The bound itself is allowed: 65535 bytes fit and 65536 do not. A first line carries no
    // separator, so its own length is what counts.
    EXPECT_EQ(TesseractTextRecognizer::joinLines({QByteArray(65535, 'y')}).size(), 65535);
}

TEST(OcrChannel, RecognizeAnswersTheTextThroughTheReplyQueue)
{
    QTemporaryDir dir;
    const QString path = renderLines(dir.filePath(QStringLiteral("scan.png")), {QStringLiteral("Blood pressure normal")},
                                     QStringLiteral("Noto Sans"));
    auto environment = std::make_shared<tessaro::security::DeviceCryptoEnvironment>();
    environment->settingsFile = dir.filePath(QStringLiteral("settings"));
    environment->keyFolder = dir.filePath(QStringLiteral("keys"));
    // Uses the window's own channel and the real recognizer, so the whole way from call to reply
    // is covered.
    MainWindow window(environment);
    std::optional<MethodReply> reply;
    // The extra key must not matter: only the path is needed, and unknown entries do not make the
    // call invalid.
    MethodValue::Map args = {{MethodValue::text(QStringLiteral("path")), MethodValue::text(path)},
                             {MethodValue::text(QStringLiteral("other")), MethodValue::int32(3)}};
    window.messenger()->invokeMethod(QStringLiteral("halvyra/ocr"), QStringLiteral("recognize"),
                                     MethodValue::map(args), [&](const MethodReply& r) { reply = r; });
    EXPECT_FALSE(reply.has_value());  // answered later, on this thread
    // The reply needs this thread's events to run, so the test waits for it here instead of
    // blocking.
    ASSERT_TRUE(waitUntil([&] { return reply.has_value(); }));
    ASSERT_TRUE(reply->isSuccess());
    EXPECT_EQ(reply->value.toText(), QStringLiteral("Blood pressure normal"));
}

}  // namespace
