// Restoring 1,000 patient photos of 150 KiB through the media recovery drain, beside a bare
// Python reference in the same run (bench/media_recovery_reference.py, with `cryptography`).
//
// Device A registers 1,000 patients with a photo each and its drains back them up to a folder
// of drive-v4 objects (the test clinic's Drive media backup). For each round a fresh device B
// applies A's events through applySyncEvent, which queues one restore row per photo; the timed
// part is B's drains (25 rows each, as "Sync now") until no row is pending: every photo is
// downloaded, opened, hash-checked against the record, passed through the path's restore
// authority, sealed, written durably and published with its publication row. The reference
// opens the same objects and writes each plaintext with fsync. Rounds alternate
// reference / ours; the medians and their ratio are printed.
//
//   media_recovery_bench [rounds=3] [photos=1000]

#include "support/media_clinic_device.h"

#include "services/local_db/local_db_media_environment.h"
#include "services/media/clinical_media_store.h"
#include "services/media/media_recovery_drain_report.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

int kPhotos = 1000;  // the second argument, for profiling runs
constexpr qsizetype kPhotoBytes = 150 * 1024;

// A JPEG of noise just under 150 KiB, padded after its end marker to exactly 150 KiB (decoders
// stop at the marker); the padding carries the photo's number so that every photo differs.
QByteArray basePhoto()
{
    QRandomGenerator rng(7);
    QByteArray best;
    for (int side = 120; side < 600; side += 8) {
        QImage image(side, side, QImage::Format_RGB32);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                image.setPixel(x, y, rng.generate() | 0xFF000000u);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPG", 85);
        if (bytes.size() > kPhotoBytes - 64)
            break;
        best = bytes;
    }
    return best;
}

QByteArray photoOf(const QByteArray& base, int i)
{
    QByteArray p = base;
    const QByteArray tag = QByteArray::number(i).rightJustified(8, '0');
    while (p.size() < kPhotoBytes)
        p.append(tag.left(int(std::min<qsizetype>(tag.size(), kPhotoBytes - p.size()))));
    p.replace(base.size(), tag.size(), tag);
    return p;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

qint64 pendingRows(media_clinic::Device& d)
{
    return d.count(QStringLiteral("SELECT COUNT(*) FROM sync_media_recovery_queue WHERE status = 'pending'"));
}

// Our restore of A's photos on a fresh device; the milliseconds of B's drains only.
double restoreOnFreshDevice(const QString& folder, media_clinic::Device& a,
                            const std::shared_ptr<SettableClock>& clock,
                            const std::shared_ptr<media_clinic::Peers>& peers,
                            const std::shared_ptr<FolderMediaBackupRemote>& remote, bool* ok)
{
    media_clinic::Device b(folder, QStringLiteral("DEVB5678"), clock, peers, remote);
    ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*b.service));
    media_clinic::deliver(a, b, peers, clock);
    b.settle();
    b.lease(true);
    const qint64 queued = pendingRows(b);
    const int downloadsBefore = remote->downloads.load();
    // A marker for a system-call trace of the timed part.
    QFile(folder + QStringLiteral("/timed-begin")).open(QIODevice::WriteOnly);
    QElapsedTimer t;
    t.start();
    int drains = 0;
    int recovered = 0;
    while (pendingRows(b) > 0 && drains < 4 * kPhotos) {
        const MediaRecoveryDrainReport r = b.recovery->drainMediaRecoveryQueue();
        recovered += r.recovered;
        ++drains;
        if (r.stoppedEarly)
            break;
    }
    const double ms = double(t.nsecsElapsed()) / 1e6;
    QFile(folder + QStringLiteral("/timed-end")).open(QIODevice::WriteOnly);
    const qint64 completed =
        b.count(QStringLiteral("SELECT COUNT(*) FROM sync_media_recovery_queue WHERE status = 'completed'"));
    const qint64 published = b.count(QStringLiteral("SELECT COUNT(*) FROM clinical_media_local_publications"));
    *ok = queued == kPhotos && recovered == kPhotos && completed == kPhotos && published >= kPhotos;
    std::printf("  ours: %d drains, %d queued, %d recovered, %lld completed, %lld publication rows, %d downloads\n",
                drains, int(queued), recovered, completed, published, remote->downloads.load() - downloadsBefore);
    b.settle();
    ClinicalMediaStore::bind(nullptr);
    return ms;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    if (argc > 2)
        kPhotos = std::max(1, std::atoi(argv[2]));
    QTemporaryDir dir;
    const auto clock = std::make_shared<SettableClock>(Instant::fromUtc(2024, 5, 1, 10, 0, 0));
    const auto peers = std::make_shared<media_clinic::Peers>(QSet<QString>{"DEVA1234", "DEVB5678"});
    const QString drive = dir.filePath(QStringLiteral("drive"));
    const auto remote = std::make_shared<FolderMediaBackupRemote>(drive, media_clinic::testEpochKey());

    media_clinic::Device a(dir.filePath(QStringLiteral("a")), QStringLiteral("DEVA1234"), clock, peers, remote);
    ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*a.service));
    const QByteArray base = basePhoto();
    QElapsedTimer setup;
    setup.start();
    for (int i = 0; i < kPhotos; ++i)
        a.registerWithPhoto(QStringLiteral("Patient %1").arg(i), photoOf(base, i));
    a.lease(true);
    for (int guard = 0; pendingRows(a) > 0 && guard < 4 * kPhotos; ++guard)
        a.recovery->drainMediaRecoveryQueue();
    a.settle();
    std::printf("setup: %d photos of %lld bytes (JPEG %lld) registered and backed up on A in %.0f ms (%d uploads)\n",
                kPhotos, qlonglong(kPhotoBytes), qlonglong(base.size()), double(setup.nsecsElapsed()) / 1e6,
                remote->uploads.load());
    ClinicalMediaStore::bind(nullptr);
    if (remote->uploads.load() != kPhotos) {
        std::fprintf(stderr, "A did not back up every photo\n");
        return 1;
    }

    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    const QString source =
        qEnvironmentVariable("HALVYRA_SOURCE_DIR", QCoreApplication::applicationDirPath() + QStringLiteral("/../.."));
    const QString script = source + QStringLiteral("/bench/media_recovery_reference.py");
    const ActiveEpochKey key = media_clinic::testEpochKey();
    const QString keyHex = QString::fromLatin1(QByteArray(key.key().view().data(), key.key().view().size()).toHex());

    std::vector<double> ours;
    std::vector<double> reference;
    std::vector<double> ratios;  // each round's ours / reference: the paired figure the goal is about
    bool allOk = true;
    for (int r = 0; r < rounds; ++r) {
        if (!python.isEmpty() && QFile::exists(script)) {
            QProcess p;
            p.start(python, {script, drive, dir.filePath(QStringLiteral("reference-%1").arg(r)), keyHex,
                             media_clinic::kTenant, QString::number(key.epoch())});
            p.waitForFinished(-1);
            const QString output = QString::fromUtf8(p.readAllStandardOutput());
            const qsizetype at = output.indexOf(QStringLiteral("python_restore_ms "));
            if (p.exitCode() != 0 || at < 0 || !output.contains(QStringLiteral("files %1 ").arg(kPhotos))) {
                std::fprintf(stderr, "reference failed: %s %s\n", output.toUtf8().constData(),
                             p.readAllStandardError().constData());
                return 1;
            }
            reference.push_back(output.mid(at + 18).section(u' ', 0, 0).toDouble());
            std::printf("round %d reference: %.1f ms (%s)\n", r + 1, reference.back(), output.trimmed().toUtf8().constData());
        }
        bool ok = false;
        ours.push_back(restoreOnFreshDevice(dir.filePath(QStringLiteral("b-%1").arg(r)), a, clock, peers, remote, &ok));
        allOk = allOk && ok;
        if (reference.size() == ours.size() && reference.back() > 0)
            ratios.push_back(ours.back() / reference.back());
        std::printf("round %d ours: %.1f ms (ratio %.2f)%s\n", r + 1, ours.back(),
                    ratios.empty() ? 0.0 : ratios.back(), ok ? "" : " (INCOMPLETE)");
        std::fflush(stdout);
    }
    const double o = median(ours);
    const double ref = median(reference);
    std::printf("media_recovery_restore_%dx150KiB ours_median_ms %.1f reference_median_ms %.1f median_round_ratio %.2f "
                "(goal <= 2.00)%s\n",
                kPhotos, o, ref, median(ratios), allOk ? "" : " INCOMPLETE");
    return allOk ? 0 : 1;
}
