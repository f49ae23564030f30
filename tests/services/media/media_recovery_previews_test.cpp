/*
 * Checks which bytes the recovery image decoder turns into a preview and which it refuses, and
 * that the PDF preview refuses both documents it is handed. The image tests build their inputs in
 * memory, some by patching or cutting encoded bytes, and send them through one helper that turns a
 * rejection into the size -1 x -1, so a table can list accepted and refused inputs side by side.
 * Both classes take a callback saying whether the review is still current, and the tests switch
 * its answer to see where work stops.
 */
#include "media_test_environment.h"

#include "services/media/media_recovery_image_decoder.h"
#include "services/media/media_recovery_image_rejected.h"
#include "services/media/media_recovery_pdf_preview.h"
#include "services/media/media_recovery_pdf_rejected.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <zlib.h>

#include <cstdio>

namespace {

// A negative quality leaves the writer's default in place. A failed write marks the test as failed
// but still returns what the buffer holds.
QByteArray encoded(const QImage& image, const char* format, int quality = -1)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0)
        writer.setQuality(quality);
    EXPECT_TRUE(writer.write(image));
    return out;
}

QImage filled(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return image;
}

// A real 1 x 1 PNG whose header (IHDR, with its CRC) claims another size: what a file planted
// to exhaust memory looks like up to its first pixel.
QByteArray pngClaiming(quint32 width, quint32 height)
{
    // In a PNG the 8-byte signature and the 4-byte chunk length come first, so the IHDR type
    // starts at 12, width at 16, height at 20 and the CRC at 29.
    QByteArray png = encoded(filled(1, 1), "png");
    auto put = [&](int at, quint32 v) {
        // PNG integers are big-endian: 5000 is 0x1388 and becomes the bytes 00 00 13 88.
        for (int i = 0; i < 4; ++i)
            png[at + i] = char((v >> (24 - 8 * i)) & 0xff);
    };
    put(16, width);
    put(20, height);
    // The CRC covers the 4 type bytes and 13 data bytes, but not the length. It must be computed
    // after both sizes are written, or the header would be refused as damaged instead of for its
    // size.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.constData() + 12), 17);
    put(29, quint32(crc));
    return png;
}

// A 1 x 1 GIF89a of two frames.
QByteArray twoFrameGif()
{
    QByteArray gif("GIF89a");
    gif += QByteArray::fromHex("01000100800000000000ffffff");
    const QByteArray frame = QByteArray::fromHex("2c000000000100010000" "0202440100");
    gif += frame + frame;
    gif += char(0x3b);
    return gif;
}

QSize preview(const QByteArray& bytes, std::function<bool()> current = [] { return true; })
{
    // Only the decoder's own rejection type is caught. Any other exception escapes and fails the
    // test, so a refused result also proves the type thrown.
    try {
        const QImage image = MediaRecoveryImageDecoder::decodeMediaRecoveryImage(bytes, current);
        return image.size();
    } catch (const MediaRecoveryImageRejected&) {
        return QSize(-1, -1);
    }
}

const QSize kRefused(-1, -1);

}  // namespace

TEST(MediaRecoveryImageDecoder, PreviewsStillImagesWithinTheLimitsAndRefusesTheRest)
{
    const QByteArray oneFrameGif = [] {
        QByteArray gif = twoFrameGif();
        // Skips the 6-byte signature, the 13 bytes after it and the first 15-byte frame, then cuts
        // the second frame. The closing byte stays, so the file is still complete.
        gif.remove(6 + 13 + 15, 15);
        return gif;
    }();
    // A still PNG followed by padding up to the input limit (the codec stops at its end chunk).
    QByteArray atTheLimit = encoded(filled(2, 2), "png");
    atTheLimit.append(QByteArray(15'728'640 - atTheLimit.size(), '\0'));
    QByteArray truncatedJpeg = encoded(filled(800, 600), "jpeg", 80);
    truncatedJpeg.truncate(truncatedJpeg.size() / 3);
    struct Case {
        const char* name;
        QByteArray bytes;
        QSize size;
    };
    // Accepted sizes fit a 1200-pixel box with the proportions kept: 3000 x 2000 scales by 0.4 to
    // 1200 x 800. For 2400 x 1 the height would become 0.5, and one row must remain. The area
    // limit is 4096 x 4096 = 16,777,216 pixels, itself still accepted.
    const std::vector<Case> cases = {
        {"empty", QByteArray(), kRefused},
        {"15,728,641 bytes", QByteArray(15'728'641, '\xff'), kRefused},
        {"15,728,640 bytes", atTheLimit, QSize(2, 2)},
        {"16,385 x 1", pngClaiming(16385, 1), kRefused},
        {"5,000 x 4,000", pngClaiming(5000, 4000), kRefused},
        {"16,384 x 16,385", pngClaiming(16384, 16385), kRefused},
        // 16,777,217 = 97 x 257 x 673: every pair of factors has a side above 16,384, so the
        // smallest area over the limit with both sides allowed is taken as well.
        {"673 x 24,929 (16,777,217 pixels)", pngClaiming(673, 24929), kRefused},
        {"4,097 x 4,096 (16,781,312 pixels, both sides allowed)", pngClaiming(4097, 4096), kRefused},
        {"4,096 x 4,096", encoded(filled(4096, 4096), "png"), QSize(1200, 1200)},
        {"600 x 300 is not enlarged", encoded(filled(600, 300), "png"), QSize(600, 300)},
        {"2,400 x 1 keeps a row", encoded(filled(2400, 1), "png"), QSize(1200, 1)},
        {"3,000 x 2,000 JPEG", encoded(filled(3000, 2000), "jpeg", 85), QSize(1200, 800)},
        {"a GIF of one frame", oneFrameGif, QSize(1, 1)},
        {"a GIF of two frames", twoFrameGif(), kRefused},
        {"a PDF named .jpg", QByteArray("%PDF-1.7\n1 0 obj << /Type /Catalog >> endobj\ntrailer\n%%EOF"), kRefused},
        {"a truncated JPEG", truncatedJpeg, kRefused},
    };
    for (const Case& c : cases)
        EXPECT_EQ(preview(c.bytes), c.size) << c.name;
}

TEST(MediaRecoveryImageDecoder, AReviewThatStopsBeingCurrentGetsARefusal)
{
    const QByteArray png = encoded(filled(2000, 1000), "png");
    // The callback answers true stopAfter times and false from then on. Refusal at 4 and success
    // at 5 together pin exactly five checks for this image, so adding or removing a check in the
    // decoder changes the bound below.
    for (int stopAfter = 0; stopAfter < 6; ++stopAfter) {
        int asked = 0;
        EXPECT_EQ(preview(png, [&] { return asked++ < stopAfter; }), stopAfter < 5 ? kRefused : QSize(1200, 600))
            << stopAfter;
    }
    // An exception from the callback must come out as an ordinary rejection, not as the
    // runtime_error itself.
    EXPECT_EQ(preview(png, [] () -> bool { throw std::runtime_error("gone"); }), kRefused);
}

TEST(MediaRecoveryImageDecoder, RefusingAHugeHeaderNeverDecodesIt)
{
    // Both sides are within their limit but the area is 268,435,456 pixels. At 4 bytes a pixel
    // that is 1 GiB, far above the 64 MiB allowed below, so even one full decode would show.
    const QByteArray png = pngClaiming(16384, 16384);
    const qint64 before = peakResidentBytes();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(preview(png), kRefused);
    const qint64 growth = peakResidentBytes() - before;
    std::fprintf(stderr, "peak resident growth while refusing: %lld KiB\n", static_cast<long long>(growth / 1024));
    EXPECT_LT(growth, 64LL * 1024 * 1024);
}

TEST(MediaRecoveryPdfPreview, RefusesEveryDocumentAndClosesOnce)
{
    bool current = true;
    MediaRecoveryPdfPreview client([&] { return current; });
    EXPECT_THROW(client.open(QByteArray("%PDF-1.7 a valid start")), MediaRecoveryPdfRejected);
    EXPECT_FALSE(client.isClosed());
    // The callback reads this variable by reference. While it was true, a refused document left
    // the client open; once it is false, the next open also closes the client and moves the
    // generation to 1.
    current = false;
    EXPECT_THROW(client.open(QByteArray("damaged")), MediaRecoveryPdfRejected);
    EXPECT_TRUE(client.isClosed());
    EXPECT_EQ(client.generation(), 1);
    // The client is already closed here, so neither call may raise the generation again. The zero
    // wait does not block: it would report a timeout if the second future were still pending.
    const auto first = client.close();
    const auto second = client.close();
    EXPECT_TRUE(first.valid());
    EXPECT_EQ(client.generation(), 1);
    EXPECT_EQ(std::future_status::ready, second.wait_for(std::chrono::seconds(0)));
}
