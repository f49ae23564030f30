// The attachment recovery preview beside the baseline it must stay close to, in one run:
// `decodeMediaRecoveryImage` (header read, limits, the frame count, a scaled decode, every
// currency check) beside `djpeg -scale 1/8` of the same file (goal: at most 1.5x), for
//   - a 24-megapixel (6,000 x 4,000) JPEG: over the preview's area limit of 16,777,216 pixels, so
//     the decoder refuses it from its header alone (the time of that refusal is shown), and
//   - the largest 3:2 photograph inside the limit, 4,992 x 3,328 (16.6 megapixels), previewed to
//     1,200 x 800.
// An 8 x 8 JPEG shows what djpeg's start-up alone costs. Rounds alternate A/B; medians in
// milliseconds.


#include "services/media/media_recovery_image_decoder.h"

#include <QGuiApplication>
#include <QImage>
#include <QFileInfo>
#include <QImageWriter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A photograph-like picture: smooth gradients with fine detail, so the JPEG is of a camera's size.
QImage photo(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int detail = ((x * 7 + y * 13) ^ (x * y)) & 7;
            line[x] = qRgb((x * 255 / width + detail) & 255, (y * 255 / height + detail / 2) & 255,
                           ((x + y) * 127 / (width + height) + detail) & 255);
        }
    }
    return image;
}

struct Result {
    double reference = 0;
    double product = 0;
    QSize previewed;
    bool refused = false;
};

Result measure(const QString& djpeg, const QString& file, int rounds)
{
    QFile in(file);
    in.open(QIODevice::ReadOnly);
    const QByteArray bytes = in.readAll();
    const QString out = file + QStringLiteral(".ppm");
    const auto reference = [&] {
        QProcess p;
        p.start(djpeg, {QStringLiteral("-scale"), QStringLiteral("1/8"), QStringLiteral("-outfile"), out, file});
        p.waitForFinished(-1);
        if (p.exitCode() != 0)
            std::fprintf(stderr, "djpeg failed\n");
    };
    Result result;
    const auto product = [&] {
        // The review holds the candidate's bytes in memory; the reference reads the file.
        try {
            const QImage image = MediaRecoveryImageDecoder::decodeMediaRecoveryImage(bytes, [] { return true; });
            result.previewed = image.size();
        } catch (const std::exception&) {
            result.refused = true;
        }
    };
    using Steady = std::chrono::steady_clock;
    const auto time = [](const auto& f) {
        const auto t0 = Steady::now();
        f();
        return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
    };
    reference();
    product();  // warm both (codec plugin, page cache)
    std::vector<double> a, b;
    for (int r = 0; r < rounds; ++r) {
        a.push_back(time(reference));
        b.push_back(time(product));
    }
    result.reference = median(a);
    result.product = median(b);
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const QString djpeg = QStandardPaths::findExecutable(QStringLiteral("djpeg"));
    if (djpeg.isEmpty()) {
        std::fprintf(stderr, "djpeg is missing (Debian package libjpeg-turbo-progs)\n");
        return 2;
    }
    QTemporaryDir dir;
    const int rounds = argc > 1 ? QByteArray(argv[1]).toInt() : 9;
    // djpeg's own start-up and file handling, seen on an 8 x 8 JPEG: most of a small reference run.
    for (const QSize size : {QSize(8, 8), QSize(6000, 4000), QSize(4992, 3328)}) {
        const QString file = dir.filePath(QStringLiteral("photo-%1x%2.jpg").arg(size.width()).arg(size.height()));
        QImageWriter writer(file, "jpeg");
        writer.setQuality(92);
        if (!writer.write(photo(size.width(), size.height()))) {
            std::fprintf(stderr, "could not write the JPEG\n");
            return 2;
        }
        const Result r = measure(djpeg, file, rounds);
        std::printf("%d x %d JPEG (%.1f megapixels, %lld bytes), median of %d alternating rounds:\n", size.width(),
                    size.height(), size.width() * double(size.height()) / 1e6,
                    static_cast<long long>(QFileInfo(file).size()), rounds);
        std::printf("  djpeg -scale 1/8:         %8.1f ms\n", r.reference);
        if (r.refused)
            std::printf("  decodeMediaRecoveryImage: %8.1f ms, refused (MediaRecoveryImageRejected)\n", r.product);
        else
            std::printf("  decodeMediaRecoveryImage: %8.1f ms, previewed at %d x %d\n", r.product, r.previewed.width(),
                        r.previewed.height());
        std::printf("  ratio: %.2fx (goal: at most 1.5x)\n", r.product / r.reference);
    }
    return 0;
}
