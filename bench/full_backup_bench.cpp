// The full backup over a clinic of sealed media and a large database, beside `tar -cf` of the
// same data root in the same run. Prints the export's and the check's times, the tar time, the
// peak resident memory during the export, the archive's size over the content and the ratio
// `zstd -1` reaches on it (the archive is ciphertext and should not compress).
//   full_backup_bench [media MiB [patients]]   (or the variables below; arguments win)
//   HALVYRA_BENCH_MEDIA_MIB   sealed media in MiB (default 2048), in files of 8 MiB
//   HALVYRA_BENCH_PATIENTS    patients in the database (default 100000)
//   HALVYRA_BENCH_ROUNDS      rounds of tar then export, alternating (default 3; medians compared)
//   HALVYRA_BENCH_MONOTONIC   set: print the monotonic clock at each export's start
// Targets: export <= 4x tar, peak RSS <= 200 MiB, archive <= 1.35x the content.
#include "bench_memory.h"

#include "runtime/secure_random.h"
#include "services/backup/clinic_backup_archive_check.h"
#include "services/backup/clinic_backup_fingerprint.h"
#include "services/backup/clinic_backup_service.h"
#include "services/backup/clinic_full_backup_exporter.h"
#include "services/media/clinical_media_environment.h"
#include "services/media/clinical_media_read_stream.h"
#include "services/media/clinical_media_store.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

#include <sys/resource.h>

namespace {
const QByteArray kLiveKey("4b7e1d2c-9a3f-4e5b-8c6d-0f1e2d3c4b5a");
const QString kPassphrase = QStringLiteral("benchmark passphrase 2026");
const QString kTenant = QStringLiteral("cd").repeated(32);
const QString kStorageKey = QStringLiteral("BENCHCLINIC");

class BenchEnvironment : public ClinicalMediaEnvironment {
public:
    std::optional<QString> readMediaKeyText() override { return key; }
    void storeMediaKeyText(const QString& base64) override { key = base64; }
    bool admitsClinicalMediaMutations() override { return true; }
    bool tenantBindingTransitionActive() override { return false; }
    bool awaitsRestoreRecovery() override { return false; }
    std::uintptr_t databaseHandleIdentity() override { return 1; }
    std::uint64_t readBindingGeneration() override { return 1; }
    std::optional<QString> key;
};

QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll().trimmed()).section(u' ', 0, 2) : QString();
}

// CPU time of every thread of this process so far, in ms: on shared cores the wall time moves
// with the other work, the export's own work does not.
qint64 processCpuMs()
{
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    const auto ms = [](const timeval& t) { return qint64(t.tv_sec) * 1000 + t.tv_usec / 1000; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

int envInt(const char* name, int fallback)
{
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok ? v : fallback;
}
}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int mediaMib = args.size() > 1 ? args[1].toInt() : envInt("HALVYRA_BENCH_MEDIA_MIB", 2048);
    const int patients = args.size() > 2 ? args[2].toInt() : envInt("HALVYRA_BENCH_PATIENTS", 100'000);
    const int files = std::max(1, mediaMib / 8);
    ClinicalMediaStore::bind(std::make_shared<BenchEnvironment>());
    ClinicalMediaStore::prepareForRead();

    QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/full-backup-bench-XXXXXX"));
    const QString root = dir.filePath(QStringLiteral("root"));
    const QString media = root + QStringLiteral("/media");
    QDir().mkpath(media);
    const QString live = root + QStringLiteral("/clinic_local.db");
    DatabaseFactory factory;
    {
        DatabaseOpenOptions o;
        o.key = SecureBuffer(kLiveKey);
        o.singleInstance = false;
        auto db = factory.open(live, std::move(o));
        db->executeScript(QStringLiteral("CREATE TABLE patients (id INTEGER PRIMARY KEY, patient_number TEXT, patient_name TEXT, "
                                         "phone TEXT, address TEXT, profile_photo_path TEXT);"
                                         "CREATE TABLE device_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                                         "INSERT INTO device_settings VALUES ('local_data_tenant_namespace', '%1');")
                              .arg(kTenant));
        db->transaction([&](Database& tx) {
            for (int i = 0; i < patients; ++i)
                tx.execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name, phone, address, "
                                          "profile_photo_path) VALUES (?, ?, ?, ?, ?)"),
                           {QStringLiteral("P%1").arg(i), QStringLiteral("Patient %1 Venkataraman").arg(i), QStringLiteral("98%1").arg(10'000'000 + i),
                            QStringLiteral("%1, 4th Cross, Jayanagar, Bengaluru 560041").arg(i),
                            i < files ? SqlValue(kStorageKey + QStringLiteral("/P%1/2026-01-01/images/scan.jpg").arg(i))
                                      : SqlValue()});
        });
        db->close();
    }
    const QByteArray plain = SecureRandom::bytes(8 * 1024 * 1024);
    for (int i = 0; i < files; ++i) {
        const QString rel = kStorageKey + QStringLiteral("/P%1/2026-01-01/images/scan.jpg").arg(i);
        const QString file = media + QLatin1Char('/') + rel;
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        f.write(ClinicalMediaStore::seal(rel, plain));
    }
    const qint64 content = qint64(files) * plain.size() + QFileInfo(live).size();

    QElapsedTimer timer;
    // tar writes into the page cache and flushes nothing, where the export's publication ends
    // with an fsync; the flush of tar's output (`sync -f`, which flushes its whole file system)
    // is timed apart and printed beside, the target stays against tar as it is.
    qint64 tarSyncMs = 0;
    const auto runTar = [&] {
        timer.restart();
        QProcess::execute(QStringLiteral("tar"), {QStringLiteral("-cf"), dir.filePath(QStringLiteral("root.tar")),
                                                  QStringLiteral("-C"), root, QStringLiteral(".")});
        const qint64 ms = timer.elapsed();
        timer.restart();
        QProcess::execute(QStringLiteral("sync"), {QStringLiteral("-f"), dir.filePath(QStringLiteral("root.tar"))});
        tarSyncMs = timer.elapsed();
        QFile::remove(dir.filePath(QStringLiteral("root.tar")));
        return ms;
    };
    timer.start();
    const QString dest = dir.filePath(QStringLiteral("clinic.hvbackup"));
    ClinicFullBackupExporter::Inputs in;
    in.destination = dest;
    in.factory = &factory;
    in.passphrase = kPassphrase;
    in.workRoot = root;
    in.storageKey = kStorageKey;
    in.tenantNamespace = kTenant;
    in.exportSnapshot = [&](const QString& path) {
        return ClinicBackupService::exportClinic(path, factory, kLiveKey, live, kPassphrase);
    };
    in.openMedia = [&](const QString& rel) -> ClinicBackupV2Source::ChunkSource {
        std::shared_ptr<ClinicalMediaReadStream> stream = ClinicalMediaStore::readProvisionalBackupStream(
            media + QLatin1Char('/') + rel, rel, qint64(1) << 40);
        // As the store's stream reads it: a record's payload at a time.
        return [stream]() -> std::optional<QByteArray> { return stream->nextBytes(262'144); };
    };
    // Where the export's time goes: the snapshot, the first reading of the media, the first
    // frame (the key package's Argon2id), the last frame, and the publication.
    qint64 snapshotMs = 0, hashedMs = 0, firstFrameMs = 0, lastFrameMs = 0;
    in.onStep = [&](ClinicFullBackupExporter::Step step, quint64 n) {
        if (step == ClinicFullBackupExporter::Step::snapshot)
            snapshotMs = timer.elapsed();
        else if (step == ClinicFullBackupExporter::Step::mediaHashed)
            hashedMs = timer.elapsed();
        else if (step == ClinicFullBackupExporter::Step::frameWritten) {
            if (n == 0)
                firstFrameMs = timer.elapsed();
            lastFrameMs = timer.elapsed();
        }
    };
    // Rounds alternate tar and the export, so both see the same load; the medians are compared.
    const int rounds = std::max(1, envInt("HALVYRA_BENCH_ROUNDS", 3));
    QList<qint64> tarTimes, tarSyncTimes, exportTimes;
    long rssBefore = 0;
    long peakKb = 0;
    for (int round = 0; round < rounds; ++round) {
        tarTimes << runTar();
        tarSyncTimes << tarSyncMs;
        QFile::remove(dest);
        bench_memory::resetPeak();
        rssBefore = bench_memory::statusKb("VmRSS:");
        const qint64 cpuBefore = processCpuMs();
        timer.restart();
        // The monotonic clock at the start, to line the phases up with a profiler's samples.
        if (qEnvironmentVariableIsSet("HALVYRA_BENCH_MONOTONIC"))
            std::printf("export starts at %.3f s monotonic\n", double(timer.msecsSinceReference()) / 1000.0);
        const ClinicBackupReport report = ClinicFullBackupExporter::exportArchive(in);
        const qint64 exportMs = timer.elapsed();
        const qint64 cpuMs = processCpuMs() - cpuBefore;
        peakKb = std::max(peakKb, bench_memory::statusKb("VmHWM:"));
        if (!report.ok) {
            std::fprintf(stderr, "export failed: %s\n", qPrintable(report.message.value_or(QString())));
            return 1;
        }
        exportTimes << exportMs;
        std::printf("round %d: tar %lld ms (+ sync -f %lld ms), export %lld ms (%.2fx tar, %.2fx tar + sync), CPU %lld ms "
                    "(snapshot %lld, media hashed %lld, header frame %lld, last frame %lld), load %s\n",
                    round + 1, static_cast<long long>(tarTimes.back()), static_cast<long long>(tarSyncMs),
                    static_cast<long long>(exportMs), double(exportMs) / double(std::max<qint64>(1, tarTimes.back())),
                    double(exportMs) / double(std::max<qint64>(1, tarTimes.back() + tarSyncMs)),
                    static_cast<long long>(cpuMs),
                    static_cast<long long>(snapshotMs), static_cast<long long>(hashedMs),
                    static_cast<long long>(firstFrameMs), static_cast<long long>(lastFrameMs),
                    qPrintable(loadAverage()));
    }
    const auto median = [](QList<qint64> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const qint64 tarMs = median(tarTimes);
    const qint64 tarSyncMedianMs = median(tarSyncTimes);
    const qint64 exportMs = median(exportTimes);
    const qint64 archiveBytes = QFileInfo(dest).size();

    timer.restart();
    const ClinicBackupReport checked = ClinicBackupArchiveCheck::verify(
        dest, ClinicBackupFingerprint::acceptedFor(kTenant, {}), kPassphrase, root, factory, kLiveKey, live);
    const qint64 checkMs = timer.elapsed();

    QProcess zstd;
    zstd.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("zstd -1 -c '%1' | wc -c").arg(dest)});
    zstd.waitForFinished(-1);
    const qint64 zstdBytes = zstd.readAll().trimmed().toLongLong();

    std::printf("media files %d (%d MiB sealed), patients %d, content %.1f MiB\n", files, mediaMib, patients,
                double(content) / 1048576.0);
    std::printf("tar -cf of the data root     %8lld ms  (median of %d)\n", static_cast<long long>(tarMs), rounds);
    std::printf("sync -f of tar's output      %8lld ms  (median of %d)\n", static_cast<long long>(tarSyncMedianMs), rounds);
    std::printf("full export                  %8lld ms  (median of %d; %.2fx tar; target <= 4x; %.2fx tar + sync)\n",
                static_cast<long long>(exportMs), rounds,
                tarMs ? double(exportMs) / double(tarMs) : 0.0,
                double(exportMs) / double(std::max<qint64>(1, tarMs + tarSyncMedianMs)));
    std::printf("check of the archive         %8lld ms  (%s, %d media)\n", static_cast<long long>(checkMs),
                checked.ok ? "works" : "FAILED", checked.mediaFileCount);
    std::printf("peak RSS during export       %8ld MiB (before %ld MiB; target <= 200)\n", peakKb / 1024,
                rssBefore / 1024);
    std::printf("archive / content            %8.3f   (target <= 1.35)\n", double(archiveBytes) / double(content));
    std::printf("zstd -1 of the archive       %8.3f   of its size\n", archiveBytes ? double(zstdBytes) / double(archiveBytes) : 0.0);
    return checked.ok ? 0 : 1;
}
