// Document intake beside the baseline it must stay close to, in one run: `PatientDocumentIntake`
// filing 20 photos of 12 megapixels (read, compress, hash, seal, record, queue) beside
// `CompressionEngine::compressDocumentBytes` alone over the same files read into memory
// (goal: at most 1.25x). Alternating rounds (5, or HALVYRA_BENCH_ROUNDS); medians in milliseconds
// per run of 20.

#include "bench_ab.h"
#include "bench_device.h"
#include "bench_media_clinic.h"

#include "services/compression_engine.h"
#include "services/media/clinical_media_store.h"
#include "services/patients/patient_document_intake.h"

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    bench_device::Device device;
    auto service = device.service();
    bench_media_clinic::open(*service);

    // 20 photographs of a printed page: 4000 x 3000, with noise so they compress like photos.
    QStringList paths;
    for (int i = 0; i < 20; ++i) {
        QImage image(4000, 3000, QImage::Format_RGB32);
        image.fill(QColor(235, 232, 225));
        QPainter painter(&image);
        QFont font = painter.font();
        font.setPixelSize(48);
        painter.setFont(font);
        for (int y = 80; y < 3000; y += 70)
            painter.drawText(120, y, QStringLiteral("Haemoglobin 11.%1 g/dL   Platelets 2.%2 lakh   ESR 18 mm/h").arg(i).arg(y % 10));
        painter.end();
        auto* rng = QRandomGenerator::global();
        for (int y = 0; y < 3000; y += 3)
            for (int x = 0; x < 4000; x += 3)
                image.setPixel(x, y, image.pixel(x, y) ^ (rng->generate() & 0x070707));
        const QString path = device.dir.path() + QStringLiteral("/photo_%1.jpg").arg(i);
        image.save(path, "JPEG", 88);
        paths << path;
    }
    const PatientDocumentIntake intake = PatientDocumentIntake::forLocalDb(*service);
    qsizetype sink = 0;
    int saved = 0;
    const bench_ab::Rounds rounds = bench_ab::alternate(
        bench_ab::rounds(5), [&] { saved += intake.run(paths, QStringLiteral("P1"), [] { return true; }).saved; },
        [&] {
            for (const QString& path : paths) {
                QFile file(path);
                file.open(QIODevice::ReadOnly);
                sink += CompressionEngine::compressDocumentBytes(file.readAll()).value_or(QByteArray()).size();
            }
        });
    std::printf("20 photos of 4000x3000 (%lld bytes compressed, %d filed)\n", static_cast<long long>(sink), saved);
    bench_ab::print("PatientDocumentIntake::run", "CompressionEngine alone", rounds, "at most 1.25x");
    ClinicalMediaStore::bind(nullptr);
    return 0;
}
