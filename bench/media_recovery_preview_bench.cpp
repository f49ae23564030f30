// The attachment recovery preview beside the baseline it must stay close to, in one run: a
// 24-megapixel (6,000 x 4,000) JPEG previewed to 1,200 px by `decodeMediaRecoveryImage` (header
// read, limits, the frame count, a scaled decode, every currency check) beside `djpeg -scale 1/8`
// of the same file (goal: at most 1.5x). Rounds alternate A/B; medians in milliseconds.


#include "services/media/media_recovery_image_decoder.h"

#include <QGuiApplication>
#include <QImage>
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
            const int detail = ((x * 7 + y * 13) ^ (x * y)) & 31;
            line[x] = qRgb((x * 255 / width + detail) & 255, (y * 255 / height + detail / 2) & 255,
                           ((x + y) * 127 / (width + height) + detail) & 255);
        }
    }
    return image;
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
    const QString file = dir.filePath(QStringLiteral("photo.jpg"));
    {
        QImageWriter writer(file, "jpeg");
        writer.setQuality(92);
        if (!writer.write(photo(6000, 4000))) {
            std::fprintf(stderr, "could not write the JPEG\n");
            return 2;
        }
    }
    QFile in(file);
    in.open(QIODevice::ReadOnly);
    const QByteArray bytes = in.readAll();
    std::printf("source: 6000 x 4000 JPEG, %lld bytes\n", static_cast<long long>(bytes.size()));

    const auto reference = [&] {
        QProcess p;
        p.start(djpeg, {QStringLiteral("-scale"), QStringLiteral("1/8"), QStringLiteral("-outfile"),
                        dir.filePath(QStringLiteral("out.ppm")), file});
        p.waitForFinished(-1);
        if (p.exitCode() != 0)
            std::fprintf(stderr, "djpeg failed\n");
    };
    QSize previewed;
    const auto product = [&] {
        // The review reads the candidate's bytes from memory; the reference reads the file.
        const QImage image = MediaRecoveryImageDecoder::decodeMediaRecoveryImage(bytes, [] { return true; });
        previewed = image.size();
    };
    using Steady = std::chrono::steady_clock;
    const auto time = [](const auto& f) {
        const auto t0 = Steady::now();
        f();
        return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
    };
    reference();
    product();  // warm both (codec plugin, page cache)
    const int rounds = 9;
    std::vector<double> a, b;
    for (int r = 0; r < rounds; ++r) {
        a.push_back(time(reference));
        b.push_back(time(product));
    }
    const double ref = median(a);
    const double run = median(b);
    std::printf("djpeg -scale 1/8:                   %8.1f ms (median of %d)\n", ref, rounds);
    std::printf("decodeMediaRecoveryImage to %dx%d: %8.1f ms (median of %d)\n", previewed.width(),
                previewed.height(), run, rounds);
    std::printf("ratio: %.2fx (goal: at most 1.5x)\n", run / ref);
    return 0;
}
