/*
 * Packs text into zlib streams and unpacks it again, and re-encodes images as JPEG to fit a byte
 * budget. Text reading goes through inflateStreams, which bounds the output, and then a strict
 * UTF-8 decode; decompressText only adds a lenient wrapper. Image paths share decodeCapped, then
 * shrink, and finish in encodeWithinBudget. The zlib states are kept per thread, so calls on
 * different threads share nothing, and each call must reset its state first.
 */
#include "services/compression_engine.h"

#include "runtime/debug_log.h"
#include "runtime/format_error.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QStringDecoder>
#include <algorithm>
#include <cmath>
#include <limits>
#include <zlib.h>

namespace {
[[noreturn]] void invalid() { throw FormatError(QStringLiteral("compressed_patient_text_invalid")); }

// Inflates one or more back-to-back zlib streams; every stream must end with a
// matching Adler-32, and a stream that asks for a preset dictionary is refused.
QByteArray inflateStreams(QByteArrayView bytes)
{
    // The caller must pass at least one byte; decompressTextStrict returns early on empty input.
    const auto first = static_cast<unsigned char>(bytes[0]);
    // The low four bits name the method, 8 for deflate, and the high four the window size, at most
    // 7 for 32 KiB. The usual first byte 0x78 splits into 8 and 7 and passes.
    if ((first & 0x0F) != 8 || (first >> 4) > 7)
        invalid();
    // One inflater per thread, reset before each text: a reset stream reads exactly as a fresh
    // one, and its state and window are allocated once instead of for every patient field read.
    struct Inflater {
        z_stream stream{};
        bool ready = inflateInit2(&stream, 15) == Z_OK;
        ~Inflater()
        {
            if (ready)
                inflateEnd(&stream);
        }
    };
    thread_local Inflater inflater;
    // The reset also clears what an earlier text left behind when it failed halfway through its
    // stream.
    if (!inflater.ready || inflateReset(&inflater.stream) != Z_OK)
        throw std::bad_alloc();
    z_stream& stream = inflater.stream;
    QByteArray out;
    char buffer[16384];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = uInt(bytes.size());
    int rc = Z_OK;
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        const qsizetype produced = qsizetype(sizeof buffer - stream.avail_out);
        // Checked before appending, and across all streams together, so a small input cannot grow
        // the result past the cap; a text of exactly the cap is accepted.
        if (out.size() + produced > CompressionEngine::maxDecompressedBytes) {
            rc = Z_DATA_ERROR;
            break;
        }
        out.append(buffer, produced);
        if (rc == Z_STREAM_END) {
            // Input left after a finished stream is taken as the start of the next one. The reset
            // keeps the input position, so trailing bytes that form no valid stream fail the whole
            // text.
            if (stream.avail_in == 0)
                break;
            if (inflateReset(&stream) != Z_OK)
                break;
            continue;
        }
        if (rc != Z_OK) // Z_NEED_DICT, Z_DATA_ERROR, Z_MEM_ERROR
            break;
        // A full output buffer may mean more output is pending even with no input left, so only a
        // partly filled one proves the stream was cut short.
        if (stream.avail_in == 0 && stream.avail_out != 0) {
            rc = Z_BUF_ERROR; // truncated: input ended inside a stream
            break;
        }
    }
    if (rc != Z_STREAM_END)
        invalid();
    return out;
}
} // namespace

QByteArray CompressionEngine::compressText(const QString& text)
{
    if (text.isEmpty())
        return QByteArray();
    const QByteArray utf8 = text.toUtf8();
    // This is zlib's worst case for the input size, which lets a single deflate call with Z_FINISH
    // complete the stream.
    uLongf bound = compressBound(uLong(utf8.size()));
    QByteArray out(qsizetype(bound), Qt::Uninitialized);
    // One deflater per thread, reset between texts: the bytes are those of compress2 at level 1
    // (a reset stream starts exactly as a fresh one), without allocating and clearing the
    // compressor's quarter megabyte of state for every patient field of a bulk write.
    struct Deflater {
        z_stream stream{};
        bool ready = deflateInit(&stream, 1) == Z_OK;
        ~Deflater()
        {
            if (ready)
                deflateEnd(&stream);
        }
    };
    thread_local Deflater deflater;
    // avail_in and avail_out are of type uInt, so very large texts go to compress2, which feeds
    // the data in pieces. Halving the limit leaves room for the bound, which is larger than the
    // text. The same branch serves a thread whose deflater could not be set up.
    if (!deflater.ready || utf8.size() > qsizetype(std::numeric_limits<uInt>::max() / 2)) {
        if (compress2(reinterpret_cast<Bytef*>(out.data()), &bound, reinterpret_cast<const Bytef*>(utf8.constData()),
                      uLong(utf8.size()), 1)
            != Z_OK)
            throw std::bad_alloc();
        // compress2 has replaced the bound with the number of bytes it wrote.
        out.truncate(qsizetype(bound));
        return out;
    }
    z_stream& z = deflater.stream;
    if (deflateReset(&z) != Z_OK)
        throw std::bad_alloc();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(utf8.constData()));
    z.avail_in = uInt(utf8.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(bound);
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        throw std::bad_alloc();
    // The reset zeroed total_out, so it counts this text alone.
    out.truncate(qsizetype(z.total_out));
    return out;
}

QString CompressionEngine::decompressTextStrict(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return QString();
    const QByteArray utf8 = inflateStreams(bytes);
    // Stateless makes a sequence cut off at the end an error instead of being held for a next
    // call. ConvertInitialBom keeps a leading U+FEFF as a character, so a text that starts with
    // one survives the round trip.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(utf8);
    if (decoder.hasError())
        throw FormatError(QStringLiteral("compressed_patient_text_utf8_invalid"));
    return text;
}

QString CompressionEngine::decompressText(QByteArrayView bytes)
{
    try {
        return decompressTextStrict(bytes);
    } catch (const FormatError& error) {
        // The caller gets the same empty text as for zero bytes, so only the log tells damaged
        // data from an empty field.
        HV_DEBUG("", QStringLiteral("Decompression error: ") + error.code());
        return QString();
    }
}

// ---------------------------------------------------------------------------------------------
// Images

namespace {
// Must stay in descending order: encodeWithinBudget takes the first quality that fits and treats
// the one before it as too large.
constexpr int kQualityLadder[] = {95, 90, 85, 80, 75, 70, 65, 60, 55, 50, 45, 40, 35, 30, 25, 20};

QByteArray jpegAt(const QImage& image, int quality)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "JPG", quality))
        throw std::runtime_error("jpeg_encode_failed");
    return out;
}
} // namespace

std::optional<QImage> CompressionEngine::decodeCapped(QByteArrayView imageBytes)
{
    if (imageBytes.isEmpty() || imageBytes.size() > kMaximumImageInputBytes)
        return std::nullopt;
    // Wraps the caller's bytes without copying, so they must stay valid until decoding ends.
    QByteArray data = QByteArray::fromRawData(imageBytes.data(), imageBytes.size());
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);  // EXIF orientation applied to the pixels
    reader.setAllocationLimit(kDecoderAllocationLimitMiB);
    // The declared size is read from the header alone; refuse before any pixel is
    // allocated when it is unknown or beyond the caps.
    const QSize declared = reader.size();
    // The side cap alone would let through 16384 x 16384, about 268 million pixels. A 16384 x 4000
    // image has allowed sides but 65,536,000 pixels and is refused.
    if (!declared.isValid() || declared.width() > kMaximumImageSide || declared.height() > kMaximumImageSide
        || qint64(declared.width()) * declared.height() > kMaximumImagePixels)
        return std::nullopt;
    QImage image;
    if (!reader.read(&image) || image.isNull())
        return std::nullopt;
    // A decoder that produced more than its header declared (the orientation may swap
    // the sides) is not trusted either.
    if (qint64(image.width()) * image.height() > qint64(declared.width()) * declared.height())
        return std::nullopt;
    return image;
}

QImage CompressionEngine::gaussianBlurRadius1(const QImage& source)
{
    // Separable 3-tap kernel (1 2 1) / 4 in both directions, edges clamped.
    const QImage in = source.convertToFormat(QImage::Format_ARGB32);
    // Each pass writes to its own image, since blurring in place would mix already blurred
    // neighbours into the next pixel.
    const int w = in.width();
    const int h = in.height();
    if (w == 0 || h == 0)
        return in;
    QImage horizontal(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(in.constScanLine(y));
        QRgb* out = reinterpret_cast<QRgb*>(horizontal.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const QRgb a = row[std::max(x - 1, 0)], b = row[x], c = row[std::min(x + 1, w - 1)];
            // Adding 2 before dividing by 4 rounds to nearest: red values 0, 0, 255 give (0 + 0 +
            // 255 + 2) / 4 = 64. At an edge the pixel stands in for its missing neighbour, so the
            // weights still add up to 4.
            out[x] = qRgba((qRed(a) + 2 * qRed(b) + qRed(c) + 2) / 4, (qGreen(a) + 2 * qGreen(b) + qGreen(c) + 2) / 4,
                           (qBlue(a) + 2 * qBlue(b) + qBlue(c) + 2) / 4, (qAlpha(a) + 2 * qAlpha(b) + qAlpha(c) + 2) / 4);
        }
    }
    QImage result(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y) {
        const QRgb* up = reinterpret_cast<const QRgb*>(horizontal.constScanLine(std::max(y - 1, 0)));
        const QRgb* mid = reinterpret_cast<const QRgb*>(horizontal.constScanLine(y));
        const QRgb* down = reinterpret_cast<const QRgb*>(horizontal.constScanLine(std::min(y + 1, h - 1)));
        QRgb* out = reinterpret_cast<QRgb*>(result.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const QRgb a = up[x], b = mid[x], c = down[x];
            out[x] = qRgba((qRed(a) + 2 * qRed(b) + qRed(c) + 2) / 4, (qGreen(a) + 2 * qGreen(b) + qGreen(c) + 2) / 4,
                           (qBlue(a) + 2 * qBlue(b) + qBlue(c) + 2) / 4, (qAlpha(a) + 2 * qAlpha(b) + qAlpha(c) + 2) / 4);
        }
    }
    return result;
}

// Walks down the quality ladder at the current width, refines between the last failure and the
// first fit, and narrows the image only when no ladder quality fits.
QByteArray CompressionEngine::encodeWithinBudget(const QImage& original, qsizetype budget)
{
    QImage image = original;
    for (;;) {
        // One above the top JPEG quality, so that 100 can still be tried when 95 fits: 98, 99,
        // then 100.
        int failing = 101;
        for (const int q : kQualityLadder) {
            QByteArray out = jpegAt(image, q);
            if (out.size() <= budget) {
                int passing = q;
                // Bisects the gap. If 70 is too large and 65 fits, 67 is tried, then 66 or 68 and
                // so on until the bounds are neighbours. The bytes kept in out were measured
                // against the budget, so the result holds it even if size does not grow evenly
                // with quality.
                while (failing - passing > 1) {
                    const int mid = passing + (failing - passing) / 2;
                    QByteArray trial = jpegAt(image, mid);
                    if (trial.size() > budget) {
                        failing = mid;
                    } else {
                        out = std::move(trial);
                        passing = mid;
                    }
                }
                return out;
            }
            failing = q;
        }
        const int width = image.width();
        if (width <= kMinimumShrinkWidth)
            return jpegAt(image, 20);
        // The upper bound of width - 1 guarantees progress, so the loop ends. A width of 900 goes
        // to 765, while 70 would round to 60 and is held at 64.
        const int next = std::clamp(int(std::lround(width * 0.85)), kMinimumShrinkWidth, width - 1);
        image = image.scaledToWidth(next, Qt::SmoothTransformation);
    }
}

std::optional<QByteArray> CompressionEngine::compressProfilePhotoBytes(QByteArrayView imageBytes)
{
    try {
        std::optional<QImage> image = decodeCapped(imageBytes);
        if (!image)
            return std::nullopt;
        // Narrower photos are not enlarged. Shrinking comes before the blur, so the blur acts on
        // pixels of the final scale and touches fewer of them.
        if (image->width() > kProfileWidth)
            *image = image->scaledToWidth(kProfileWidth, Qt::SmoothTransformation);
        return encodeWithinBudget(gaussianBlurRadius1(*image), kProfileBudgetBytes);
    } catch (const std::exception& error) {
        HV_DEBUG("", QStringLiteral("CompressionEngine: Profile photo compression failed: ") + QString::fromUtf8(error.what()));
        return std::nullopt;
    }
}

std::optional<QByteArray> CompressionEngine::compressDocumentBytes(QByteArrayView imageBytes)
{
    try {
        std::optional<QImage> image = decodeCapped(imageBytes);
        if (!image)
            return std::nullopt;
        // The longer side is brought to the limit and the other follows in proportion: 1600 x 1200
        // becomes 800 x 600. Scans are not blurred.
        if (image->width() > kDocumentLongSide || image->height() > kDocumentLongSide) {
            *image = image->height() < image->width() ? image->scaledToWidth(kDocumentLongSide, Qt::SmoothTransformation)
                                                      : image->scaledToHeight(kDocumentLongSide, Qt::SmoothTransformation);
        }
        return encodeWithinBudget(*image, kDocumentBudgetBytes);
    } catch (const std::exception& error) {
        HV_DEBUG("", QStringLiteral("CompressionEngine: Document compression failed: ") + QString::fromUtf8(error.what()));
        return std::nullopt;
    }
}

std::optional<QByteArray> CompressionEngine::compressDocument(const QString& filePath)
{
    const QFileInfo info(filePath);
    if (!info.isFile() || info.size() > kMaximumImageInputBytes)
        return std::nullopt;
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The file may have grown since its size was checked. Reading one byte past the cap makes
    // decodeCapped refuse it instead of decoding a cut-off image; a failed read gives no bytes and
    // is refused there too.
    const QByteArray bytes = file.read(kMaximumImageInputBytes + 1);
    return compressDocumentBytes(bytes);
}
