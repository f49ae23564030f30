/*
 * Exercises image compression: resizing, orientation, the search for a quality that fits a byte
 * budget, and the refusal of images too large to decode. The helpers make their inputs in memory,
 * including files whose headers promise far more pixels than is reasonable to load. Memory use is
 * measured in a child process, because a peak reading never goes down and earlier tests would
 * already have raised it.
 */
#include "services/compression_engine.h"
#include "support/test_child_process.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtEndian>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <zlib.h>

namespace {
// Quality -1 leaves the choice to Qt. The tests compare these bytes with the engine's output,
// which works because the same image, format and quality encode alike.
QByteArray encode(const QImage& image, const char* format, int quality = -1)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return out;
}

QImage gradient(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(x * 255 / qMax(w - 1, 1), y * 255 / qMax(h - 1, 1), 128));
    return image;
}

QImage noise(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    // The fixed seed gives the same pixels on every run. Random pixels compress badly, which the
    // budget tests rely on.
    QRandomGenerator rng(7);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, rng.generate() | 0xff000000u);
    return image;
}

// An undecodable input leaves the image null and its size 0 x 0, so a failed decode shows up as a
// wrong size.
QSize decodedSize(const QByteArray& jpeg)
{
    QImage image;
    image.loadFromData(jpeg, "JPG");
    return image.size();
}

// In a PNG chunk the length counts the data alone, while the checksum covers the type and the
// data. Both numbers are big-endian.
QByteArray pngChunk(const char* type, const QByteArray& data)
{
    QByteArray chunk(4, '\0');
    qToBigEndian<quint32>(quint32(data.size()), chunk.data());
    const QByteArray body = QByteArray(type) + data;
    chunk += body;
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(quint32(crc32(0, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()))), crc.data());
    return chunk + crc;
}

// A genuine black RGB PNG of the given size, deflated row by row (never held whole).
QByteArray blackPng(int w, int h)
{
    // The bytes not set below stay zero, which selects the standard compression and filter methods
    // and no interlacing.
    QByteArray ihdr(13, '\0');
    qToBigEndian<quint32>(quint32(w), ihdr.data());
    qToBigEndian<quint32>(quint32(h), ihdr.data() + 4);
    ihdr[8] = 8;  // bit depth
    ihdr[9] = 2;  // RGB
    z_stream z{};
    // Run-length matching suits rows of equal bytes and keeps the compression of a huge image
    // quick.
    deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_RLE);
    // One filter byte, then three bytes a pixel: 60001 bytes for a width of 20000. The same buffer
    // serves as every row.
    const QByteArray row(1 + qsizetype(w) * 3, '\0');
    QByteArray idat;
    char out[1 << 16];
    // Runs h + 1 times: the extra pass supplies no input and only finishes the stream.
    for (int y = 0; y <= h; ++y) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.constData()));
        z.avail_in = y < h ? uInt(row.size()) : 0;
        const int flush = y < h ? Z_NO_FLUSH : Z_FINISH;
        // A completely filled output buffer may mean more is waiting, so deflate is called again
        // until it leaves room.
        do {
            z.next_out = reinterpret_cast<Bytef*>(out);
            z.avail_out = sizeof out;
            deflate(&z, flush);
            idat.append(out, qsizetype(sizeof out - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", idat) + pngChunk("IEND", {});
}

// A small real JPEG whose frame header claims another size.
QByteArray lyingJpeg(quint16 w, quint16 h)
{
    QByteArray jpeg = encode(gradient(16, 16), "JPG", 80);
    // Finds the baseline frame header. After the marker's two bytes come a two-byte length and one
    // byte of precision, which puts the height at offset 5 and the width at offset 7.
    const qsizetype sof = jpeg.indexOf(QByteArray("\xff\xc0", 2));
    qToBigEndian<quint16>(h, jpeg.data() + sof + 5);
    qToBigEndian<quint16>(w, jpeg.data() + sof + 7);
    return jpeg;
}

// Inserts an EXIF segment holding only the orientation tag after the start marker.
QByteArray withOrientation(const QByteArray& jpeg, quint16 orientation)
{
    // Big-endian TIFF header whose first directory starts at offset 8, right after it.
    QByteArray tiff("MM\0*\0\0\0\x08", 8);
    tiff += QByteArray("\0\x01", 2);                        // one entry
    tiff += QByteArray("\x01\x12\0\x03\0\0\0\x01", 8);      // orientation, SHORT, count 1
    // The value field is four bytes wide, but a SHORT fills only the first two; the rest stays
    // zero.
    QByteArray value(4, '\0');
    qToBigEndian<quint16>(orientation, value.data());
    tiff += value + QByteArray(4, '\0');                    // no next IFD
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment("\xff\xe1", 2);
    QByteArray length(2, '\0');
    // The segment length counts its own two bytes but not the marker: a payload of 6 + 26 = 32
    // bytes gives 34.
    qToBigEndian<quint16>(quint16(payload.size() + 2), length.data());
    return jpeg.left(2) + segment + length + payload + jpeg.mid(2);
}

TEST(CompressionEngineImages, DocumentPhotosKeepTheirAspectWithinEightHundredPixels)
{
    // The longer side is brought down to 800 and the other follows: 4000 x 3000 scales by 0.2 to
    // 800 x 600, and 900 x 1800 is limited by its height to 400 x 800. An image already within the
    // limit, 500 x 700, is not enlarged.
    const struct {
        QSize in, out;
    } cases[] = {{{4000, 3000}, {800, 600}}, {{500, 700}, {500, 700}}, {{1000, 1000}, {800, 800}}, {{900, 1800}, {400, 800}}};
    for (const auto& c : cases) {
        const auto jpeg = CompressionEngine::compressDocumentBytes(encode(gradient(c.in.width(), c.in.height()), "PNG"));
        ASSERT_TRUE(jpeg);
        EXPECT_LE(jpeg->size(), CompressionEngine::kDocumentBudgetBytes);
        EXPECT_EQ(decodedSize(*jpeg), c.out) << c.in.width() << "x" << c.in.height();
    }
    const auto profile = CompressionEngine::compressProfilePhotoBytes(encode(gradient(1800, 1200), "PNG"));
    ASSERT_TRUE(profile);
    EXPECT_LE(profile->size(), CompressionEngine::kProfileBudgetBytes);
    // Profile photos have a larger limit: 1800 x 1200 is halved to 900 x 600, not cut to 800.
    EXPECT_EQ(decodedSize(*profile), QSize(900, 600));
}

TEST(CompressionEngineImages, OrientationFromTheMetadataIsAppliedBeforeResizing)
{
    // Turning 1600 x 800 gives 800 x 1600, which then shrinks to 400 x 800. If the tag were
    // ignored, the result would be 800 x 400.
    const QByteArray rotated = withOrientation(encode(gradient(1600, 800), "JPG", 90), 6);  // 90° clockwise
    const auto jpeg = CompressionEngine::compressDocumentBytes(rotated);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(decodedSize(*jpeg), QSize(400, 800));
}

TEST(CompressionEngineImages, BudgetPicksTheHighestFittingQualityOrShrinksToSixtyFourPixels)
{
    const QImage small = gradient(120, 90);
    // A budget every quality fits: quality 100.
    EXPECT_EQ(CompressionEngine::encodeWithinBudget(small, 1 << 20), encode(small, "JPG", 100));
    // A budget between two qualities: the highest whole quality that fits.
    const qsizetype between = (encode(small, "JPG", 93).size() + encode(small, "JPG", 94).size()) / 2;
    // The budget is the mean of the sizes at qualities 93 and 94, so it falls between two
    // neighbouring steps.
    const QByteArray fitted = CompressionEngine::encodeWithinBudget(small, between);
    EXPECT_LE(fitted.size(), between);
    bool matched = false;
    // Finds the quality by encoding at each one and comparing bytes. Whichever matches, the next
    // quality up must exceed the budget, or the engine stopped too low.
    for (int q = 1; q <= 100; ++q) {
        if (encode(small, "JPG", q) == fitted) {
            matched = true;
            EXPECT_GT(encode(small, "JPG", q + 1).size(), between) << q;
        }
    }
    EXPECT_TRUE(matched);

    // Noise that never fits shrinks by 0.85 down to 64 px, then comes back at quality 20.
    const QImage noisy = noise(200, 100);
    const QByteArray floor = CompressionEngine::encodeWithinBudget(noisy, 100);
    // At 64 pixels the engine gives up on the budget and returns an image anyway, so the result
    // may be larger than asked for. Callers cannot take the budget as a guarantee.
    EXPECT_EQ(decodedSize(floor).width(), 64);
    EXPECT_GT(floor.size(), 100);
    const QImage narrow = noise(64, 64);
    // Already at the minimum width, so there is no shrinking step and the quality 20 encoding
    // comes back directly.
    EXPECT_EQ(CompressionEngine::encodeWithinBudget(narrow, 100), encode(narrow, "JPG", 20));
    // One that fits after a few steps stops at the first width that fits.
    const qsizetype budget = encode(noisy.scaledToWidth(145, Qt::SmoothTransformation), "JPG", 20).size();
    // Steps of 0.85 take the width from 200 to 170 and then to about 145, the size the budget was
    // taken from. Only the range is checked, not the exact width.
    const QSize shrunk = decodedSize(CompressionEngine::encodeWithinBudget(noisy, budget));
    EXPECT_LT(shrunk.width(), 200);
    EXPECT_GE(shrunk.width(), 64);
}

TEST(CompressionEngineImages, OversizedAndUndecodableImagesAreRefusedBeforeDecoding)
{
    const QByteArray hugePng = blackPng(20000, 20000);
    // The 16385 x 100 claim covers only about 1.6 million pixels, so it is the length of one side
    // that gets it refused, not the area. The last entry exceeds the input cap by a single byte.
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"20000 x 20000 PNG", hugePng},
        {"JPEG claiming 60000 x 60000", lyingJpeg(60000, 60000)},
        {"JPEG claiming 16385 x 100", lyingJpeg(16385, 100)},
        {"empty", QByteArray()},
        {"not an image", QByteArray("plain text, not an image")},
        {"over the byte cap", QByteArray(CompressionEngine::kMaximumImageInputBytes + 1, '\xff')},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(CompressionEngine::compressDocumentBytes(c.bytes)) << c.name;
        EXPECT_FALSE(CompressionEngine::compressProfilePhotoBytes(c.bytes)) << c.name;
    }
    EXPECT_FALSE(CompressionEngine::compressDocument(QStringLiteral("/nonexistent/scan.jpg")));
}

// Peak memory of refusing the two bombs, measured in a process of its own.
TEST(CompressionEngineImages, BombChild)
{
    // In an ordinary run the role is not set and the test skips itself; the parent test below
    // starts it again with the role.
    if (TestChildProcess::role() != QLatin1String("image-bomb"))
        GTEST_SKIP() << "runs only as the child of BombsAreRefusedWithoutALargeAllocation";
    // Both inputs are built before the first reading, so the memory spent on making them is
    // already in the earlier peak.
    const QByteArray png = blackPng(20000, 20000);
    const QByteArray jpeg = lyingJpeg(60000, 60000);
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    // Repeated rounds let growth that adds up from call to call show in the peak as well.
    for (int i = 0; i < 3; ++i) {
        ASSERT_FALSE(CompressionEngine::compressDocumentBytes(png));
        ASSERT_FALSE(CompressionEngine::compressProfilePhotoBytes(jpeg));
    }
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);
    // The parent test parses this line with a regular expression, so the two must be changed
    // together.
    std::printf("peak_rss_kib_before=%ld peak_rss_kib_after=%ld png_bytes=%lld\n", before.ru_maxrss, after.ru_maxrss,
                static_cast<long long>(png.size()));
}

TEST(CompressionEngineImages, BombsAreRefusedWithoutALargeAllocation)
{
    const auto result = TestChildProcess::run("CompressionEngineImages.BombChild", "image-bomb");
    ASSERT_TRUE(result.passed()) << result.output.toStdString();
    const QRegularExpression figures("peak_rss_kib_before=(\\d+) peak_rss_kib_after=(\\d+)");
    const auto m = figures.match(result.output);
    // A child that skipped or stopped early prints no figures, so a pass without a measurement
    // fails here.
    ASSERT_TRUE(m.hasMatch()) << result.output.toStdString();
    const qint64 growthKib = m.captured(2).toLongLong() - m.captured(1).toLongLong();
    // Decoding either image would take 1.6 GB or more; refusing them takes next to nothing.
    EXPECT_LT(growthKib, 32 * 1024) << result.output.toStdString();
    std::printf("[bomb refusal] %s\n", qPrintable(m.captured(0)));
}
} // namespace
