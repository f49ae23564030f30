// The restore of a full backup archive (database and media) through the store side, with the time
// of each phase, beside `cp -r` of the same media bytes into an empty data root and `sha256sum` of
// them, in the same run, rounds alternating reference and restore.
//   full_restore_bench [media MiB]   (default 256; the target figure is taken at 2048)
//   HALVYRA_BENCH_ROUNDS             rounds (default 3)
//   HALVYRA_BENCH_STEPS              also print each journal step's first and last time
// Beside them, the floor: a reference that makes only the passes over the bytes that the
// restore's steps require, on as many threads as the bench has cores, at most the restore's four
// file threads (floorMs).
// Targets: the whole restore <= 10x `cp -r` of the media; each phase that copies and hashes the
// media <= 1.5x a `cp` plus `sha256sum` of the bytes it copies (the retained originals and the
// prepared replacements are two copies, so their reference is twice the pair); peak RSS
// <= 200 MiB. The passphrase key derivations and the database's own kept copies are fixed costs,
// printed apart; the reopen (with its search rebuild) is counted with the proofs of the installed
// files that follow it. What the journal keeps of each round is removed before the next.
#include "bench_device.h"
#include "bench_media_clinic.h"
#include "bench_memory.h"

#include "services/backup/clinic_backup_service.h"
#include "services/backup/clinic_file_work_window.h"
#include "services/backup/clinic_full_backup_exporter.h"
#include "services/backup/clinic_restore_recovery.h"
#include "services/backup/local_db_clinic_restore.h"
#include "services/backup/local_db_restore_internal_source.h"
#include "services/backup/local_db_restore_source.h"
#include "services/backup/local_db_restore_staged_source.h"
#include "services/media/clinical_media_read_stream.h"
#include "services/security/openssl_cipher_context.h"
#include "services/security/sha256_stream.h"
#include "services/storage_path_manager.h"
#include "storage/database.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <map>
#include <vector>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

namespace {
const QString kPassphrase = QStringLiteral("benchmark passphrase 2026");

double run(const QString& program, const QStringList& args)
{
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(program, args);
    p.waitForFinished(-1);
    return double(t.nsecsElapsed()) / 1e6;
}

double shell(const QString& script) { return run(QStringLiteral("sh"), {QStringLiteral("-c"), script}); }

// This process's CPU time (all threads, user and system), to tell a phase's work from its waits.
double processCpuMs()
{
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1000 + double(t.tv_usec) / 1000; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// Incompressible bytes, as photographs and scans are.
QByteArray filler(qsizetype size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    quint64 x = 0x9E3779B97F4A7C15ull ^ (quint64(seed) << 17);
    auto* p = reinterpret_cast<quint64*>(out.data());
    for (qsizetype i = 0; i < size / 8; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        p[i] = x;
    }
    return out;
}

// The cores this process may run on (its affinity, as `taskset` gives it).
int benchCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

// The threads of the floor: the bench's cores, at most as many as the restore's file window.
int floorThreads() { return std::min(benchCores(), ClinicFileWorkWindow::kRestoreWidth); }

// The floor: only the passes over the bytes that the restore's steps require, spread over
// floorThreads() threads, each pass a whole-file reading (1 MiB chunks from the page cache) or a copy into a
// new file: over the archive, one copy and five SHA-256 passes (the stage's three, its content
// test, the unpack's own reading); over each media file, nineteen SHA-256 passes (the unpack's
// three record, chain and file digests; the re-staging's one; each kept original's three and its
// replacement's one; the preparation's target test; the install's two tests before, its copy's and
// the target's, and the one after; the proofs' four; the commit's test of the targets), three
// AES-256-GCM passes (the unpack's
// decryption, the re-staging's sealing, the proofs' opening) and four copies (the unpacked part,
// the re-staged file, the kept original, the install). Left out, so the floor is if anything
// lower: the archive's base64url, frames, keys and database work, every flush, and file metadata.
double floorMs(const QString& archive, const QStringList& media, const QString& scratch)
{
    enum class Pass { sha256, aes, copy };
    struct Job {
        QString file;
        Pass pass;
    };
    std::vector<Job> jobs;
    for (int i = 0; i < 5; ++i)
        jobs.push_back({archive, Pass::sha256});
    jobs.push_back({archive, Pass::copy});
    for (const QString& file : media) {
        for (int i = 0; i < 19; ++i)
            jobs.push_back({file, Pass::sha256});
        for (int i = 0; i < 3; ++i)
            jobs.push_back({file, Pass::aes});
        for (int i = 0; i < 4; ++i)
            jobs.push_back({file, Pass::copy});
    }
    QDir().mkpath(scratch);
    std::atomic<size_t> next{0};
    std::atomic<int> copies{0};
    const auto work = [&] {
        QByteArray buffer(1 << 20, Qt::Uninitialized);
        QByteArray sealed(1 << 20, Qt::Uninitialized);
        const QByteArray key(32, '\x5a');
        const QByteArray nonce(12, '\x01');
        for (size_t at = next++; at < jobs.size(); at = next++) {
            const Job& job = jobs[at];
            QFile in(job.file);
            if (!in.open(QIODevice::ReadOnly))
                std::abort();
            std::optional<QFile> out;
            if (job.pass == Pass::copy) {
                out.emplace(scratch + QStringLiteral("/%1").arg(copies++));
                if (!out->open(QIODevice::WriteOnly))
                    std::abort();
            }
            Sha256Stream hash;
            std::optional<OpenSslCipherContext> cipher;
            if (job.pass == Pass::aes)
                cipher.emplace(OpenSslCipherContext::aes256Gcm(key, nonce, true));
            for (;;) {
                const qint64 n = in.read(buffer.data(), buffer.size());
                if (n <= 0)
                    break;
                const QByteArrayView piece(buffer.constData(), n);
                if (job.pass == Pass::sha256)
                    hash.update(piece);
                else if (job.pass == Pass::aes)
                    cipher->update(piece, reinterpret_cast<unsigned char*>(sealed.data()));
                else if (out->write(piece.data(), n) != n)
                    std::abort();
            }
            if (out) {
                out->close();
                QFile::remove(out->fileName());  // a copy's pages go as the restore's scratch does
            }
        }
    };
    QElapsedTimer t;
    t.start();
    std::vector<std::thread> helpers;
    for (int i = 1; i < floorThreads(); ++i)
        helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers)
        helper.join();
    const double ms = double(t.nsecsElapsed()) / 1e6;
    QDir(scratch).removeRecursively();
    return ms;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mediaMiB = argc > 1 ? QString::fromLatin1(argv[1]).toLongLong() : 256;
    const int rounds = std::max(1, qEnvironmentVariableIsSet("HALVYRA_BENCH_ROUNDS")
                                       ? qEnvironmentVariableIntValue("HALVYRA_BENCH_ROUNDS")
                                       : 3);
    bench_device::Device device;
    auto service = device.service();
    bench_media_clinic::open(*service);
    const QString root = *service->dataRootPath();
    const QString live = root + QStringLiteral("/clinic_local.db");

    // The clinic: a patient per pair of files, a 1 MiB photo and a 7 MiB scan each (the last
    // pair cut to the size asked for), the plaintext also written to a plain folder for the
    // reference.
    const QString plain = device.dir.path() + QStringLiteral("/reference-source");
    QDir().mkpath(plain);
    qint64 written = 0;
    int files = 0;
    const qint64 total = mediaMiB * 1024 * 1024;
    for (int i = 0; written < total; ++i) {
        const QString patient = QStringLiteral("P%1").arg(i + 2);
        SyncStoredRow fields;
        fields.insert(QStringLiteral("patient_number"), SyncStoredValue(patient));
        fields.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Lakshmi Narayanan %1").arg(i)));
        service->patients().upsertPatient(fields);
        for (int k = 0; k < 2 && written < total; ++k) {
            const qint64 size = std::min<qint64>(total - written, k == 0 ? (1 << 20) : 7 * (1 << 20));
            const QByteArray bytes = filler(size, quint32(i * 2 + k));
            const QString name = QStringLiteral("%1-%2.%3").arg(patient).arg(k).arg(k == 0 ? "jpg" : "pdf");
            const QString rel = service->storagePaths().generateRelativePath(name, patient,
                                                                             k == 0 ? QStringLiteral("images")
                                                                                    : QStringLiteral("documents"));
            ClinicalMediaStore::writeFile(service->toLocalPath(rel), rel, bytes);
            if (k == 0)
                service->database()->execute(QStringLiteral("UPDATE patients SET profile_photo_path = ? WHERE patient_number = ?"),
                                             {rel, patient});
            else
                service->database()->execute(
                    QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, created_at) "
                                   "VALUES (?, ?, ?, ?, 'report', '2026-01-05T10:00:00.000Z')"),
                    {name, patient, rel, name});
            QFile out(plain + u'/' + name);
            if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) {
                std::fprintf(stderr, "reference write failed\n");
                return 1;
            }
            written += size;
            ++files;
        }
    }
    service->waitForSyncStateBootstrap();

    const QString archive = device.dir.path() + QStringLiteral("/clinic.hvbackup");
    {
        SecureBuffer key = service->getOrCreateDbKey(false).key;
        ClinicFullBackupExporter::Inputs in;
        in.checkCurrent = [] {};
        in.destination = archive;
        in.factory = device.factory.get();
        in.passphrase = kPassphrase;
        in.workRoot = root;
        in.storageKey = service->storagePaths().currentStorageKey();
        in.tenantNamespace = bench_media_clinic::kTenantNamespace;
        in.exportSnapshot = [&](const QString& path) {
            return ClinicBackupService::exportClinic(path, *device.factory, key.view(), live, kPassphrase);
        };
        LocalDbService* s = service.get();
        in.openMedia = [s](const QString& rel) -> ClinicBackupV2Source::ChunkSource {
            std::shared_ptr<ClinicalMediaReadStream> stream =
                ClinicalMediaStore::readProvisionalBackupStream(s->toLocalPath(rel), rel, qint64(1) << 40);
            return [stream]() -> std::optional<QByteArray> {
                std::optional<SecureBuffer> chunk = stream->next();
                if (!chunk)
                    return std::nullopt;
                return chunk->toByteArray();
            };
        };
        const ClinicFullBackupExportReport exported = ClinicFullBackupExporter::exportArchive(in);
        if (!exported.ok) {
            std::fprintf(stderr, "archive export failed\n");
            return 1;
        }
    }
    const double archiveMiB = double(QFileInfo(archive).size()) / (1024.0 * 1024.0);
    const double media = double(written) / (1024.0 * 1024.0);

    using S = ClinicRestoreRecovery::Step;
    struct Round {
        double cpr = 0, cprSync = 0, sha = 0, cpArchive = 0, shaArchive = 0, floor = 0;
        QString load;
        double stage = 0, unpack = 0, dbWork = 0, dbKept = 0, mediaPrepare = 0, swap = 0, install = 0,
               publications = 0, commit = 0, total = 0;
        long peakKiB = 0;
        // CPU time of the same phases: stage, unpack, prepare, install, publications, total.
        double cpu[6] = {};
    };
    std::vector<Round> all;
    const QString refTarget = device.dir.path() + QStringLiteral("/reference-target");
    const QString refArchive = device.dir.path() + QStringLiteral("/reference.hvbackup");
    QStringList plainFiles;
    for (const QFileInfo& f : QDir(plain).entryInfoList(QDir::Files))
        plainFiles.append(f.filePath());
    shell(QStringLiteral("cat '%1'/* '%2' > /dev/null").arg(plain, archive));  // warm the cache for both sides
    for (int r = 0; r < rounds; ++r) {
        Round out;
        // A: the references, over the same bytes in the same run.
        QDir(refTarget).removeRecursively();
        out.cpr = run(QStringLiteral("cp"), {QStringLiteral("-r"), plain, refTarget});
        // cp -r flushes nothing, where the restore's copies are durable: the flush of its output
        // (`sync -f`, which flushes the whole file system) is timed apart and printed beside.
        out.cprSync = run(QStringLiteral("sync"), {QStringLiteral("-f"), refTarget});
        out.sha = shell(QStringLiteral("find '%1' -type f -exec sha256sum {} + > /dev/null").arg(refTarget));
        QDir(refTarget).removeRecursively();
        out.cpArchive = run(QStringLiteral("cp"), {archive, refArchive});
        out.shaArchive = run(QStringLiteral("sha256sum"), {refArchive});
        QFile::remove(refArchive);
        out.floor = floorMs(archive, plainFiles, device.dir.path() + QStringLiteral("/floor-scratch"));

        // B: the restore.
        bench_memory::resetPeak();
        QElapsedTimer clock;
        clock.start();
        std::map<S, double> first;
        std::map<S, double> last;
        std::map<S, double> firstCpu;
        std::map<S, double> lastCpu;
        ClinicRestoreRecovery::setStepObserver([&](S step, qint64) {
            const double now = double(clock.nsecsElapsed()) / 1e6;
            const double cpu = processCpuMs();
            first.try_emplace(step, now);
            last[step] = now;
            firstCpu.try_emplace(step, cpu);
            lastCpu[step] = cpu;
        });
        const auto source = LocalDbRestoreSource::capture(archive);
        const double t0 = double(clock.nsecsElapsed()) / 1e6;
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const double startedAt = double(now.tv_sec) + double(now.tv_nsec) / 1e9;
        const double c0 = processCpuMs();
        // The staged copy's content test runs beside the unpack (as the restore's own entry
        // runs it), so it is timed with the unpack.
        auto staged = source->stage();
        const double t1 = double(clock.nsecsElapsed()) / 1e6;
        const double c1 = processCpuMs();
        LocalDbClinicRestore restores(*service);
        const ClinicBackupReport report = restores.restoreArchiveFromStagedSource(*staged, kPassphrase);
        const double t2 = double(clock.nsecsElapsed()) / 1e6;
        const double c2 = processCpuMs();
        ClinicRestoreRecovery::setStepObserver({});
        if (qEnvironmentVariableIsSet("HALVYRA_BENCH_STEPS")) {
            // Each step's first and last time (ms from the restore's start), in order of the first;
            // the start on the monotonic clock, to line the steps up with a system-wide trace.
            std::printf("    restore started at %.6f s (monotonic), staged at %+.1f ms\n", startedAt, t1 - t0);
            std::vector<std::pair<double, S>> order;
            for (const auto& [step, at] : first)
                order.emplace_back(at, step);
            std::sort(order.begin(), order.end());
            for (const auto& [at, step] : order)
                std::printf("    step %2d: %9.1f .. %9.1f ms (CPU %9.1f .. %9.1f)\n", int(step), at - t0, last[step] - t0,
                            firstCpu[step] - c0, lastCpu[step] - c0);
        }
        out.peakKiB = bench_memory::statusKb("VmHWM:");
        staged->dispose();
        if (!report.ok || report.mediaFileCount != files) {
            std::fprintf(stderr, "restore failed: %s (%d of %d files)\n", qPrintable(report.message.value_or(QString())),
                         report.mediaFileCount, files);
            return 1;
        }
        if (report.path)
            for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
                QFile::remove(*report.path + suffix);
        // What the journal keeps of a restore (the kept database, the retained and prepared media,
        // the inventory side file, the records): a round's disk, given back before the next one.
        for (const QFileInfo& kept : QDir(root).entryInfoList({QStringLiteral("clinic_local.db.restore-*")},
                                                              QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
            if (kept.isDir())
                QDir(kept.filePath()).removeRecursively();
            else
                QFile::remove(kept.filePath());
        }
        out.stage = t1 - t0;
        out.unpack = first[S::liveStateRead] - t1;
        out.dbWork = first[S::rekeyed] - first[S::liveStateRead];
        out.dbKept = last[S::originalKept] - first[S::rekeyed];
        out.mediaPrepare = first[S::mediaInventoryPublished] - last[S::originalKept];
        out.swap = first[S::projectionsRebuilt] - first[S::mediaInventoryPublished];
        out.install = last[S::mediaInstalled] - first[S::projectionsRebuilt];
        // The rows are written once every installed file is proved, so the proofs and the
        // reopen before them are one phase.
        out.publications = first[S::reopened] - last[S::mediaInstalled];
        out.commit = t2 - first[S::reopened];
        out.total = t2 - t0;
        {
            QFile loadavg(QStringLiteral("/proc/loadavg"));
            if (loadavg.open(QIODevice::ReadOnly))
                out.load = QString::fromLatin1(loadavg.readAll().trimmed()).section(u' ', 0, 2);
        }
        out.cpu[0] = c1 - c0;
        out.cpu[1] = firstCpu[S::liveStateRead] - c1;
        out.cpu[2] = firstCpu[S::mediaInventoryPublished] - lastCpu[S::originalKept];
        out.cpu[3] = lastCpu[S::mediaInstalled] - firstCpu[S::projectionsRebuilt];
        out.cpu[4] = firstCpu[S::reopened] - lastCpu[S::mediaInstalled];
        out.cpu[5] = c2 - c0;
        all.push_back(out);
    }
    const auto med = [&](double Round::*field) {
        std::vector<double> v;
        for (const Round& r : all)
            v.push_back(r.*field);
        return median(v);
    };
    const double cpr = med(&Round::cpr);
    const double pair = cpr + med(&Round::sha);
    const double archivePair = med(&Round::cpArchive) + med(&Round::shaArchive);
    std::printf("full archive restore: %d media files, %.1f MiB of media, archive %.1f MiB, %d rounds alternating "
                "reference and restore (medians)\n",
                files, media, archiveMiB, rounds);
    std::printf("cores given to the bench: %d (cp -r and sha256sum run on the same cores)\n", benchCores());
    std::printf("reference: cp -r of the media %.1f ms, sha256sum of them %.1f ms; cp + sha256sum of the archive "
                "%.1f ms\n",
                cpr, med(&Round::sha), archivePair);
    const auto phase = [&](const char* name, double Round::*field, double reference, const char* of) {
        const double ms = med(field);
        std::printf("  %-34s %9.1f ms  %.2fx %s (target <= 1.5x)\n", name, ms, ms / reference, of);
    };
    phase("stage (copy + hashes of the file)", &Round::stage, archivePair, "cp + sha256sum of the archive");
    phase("unpack, reconcile, staged proofs", &Round::unpack, archivePair, "cp + sha256sum of the archive");
    phase("retained originals + prepared", &Round::mediaPrepare, 2 * pair, "two cp + sha256sum of the media");
    phase("install over the targets", &Round::install, pair, "cp + sha256sum of the media");
    phase("reopen, proofs, publication rows", &Round::publications, pair, "cp + sha256sum of the media");
    const double whole = med(&Round::total);
    const double cprSync = cpr + med(&Round::cprSync);
    std::printf("  %-34s %9.1f ms  %.2fx cp -r (target <= 10x); %.2fx cp -r + sync -f (%.1f ms)\n", "whole restore",
                whole, whole / cpr, whole / cprSync, cprSync);
    const double floor = med(&Round::floor);
    const QByteArray floorName = QStringLiteral("floor (required passes, %1 threads)").arg(floorThreads()).toLatin1();
    std::printf("  %-34s %9.1f ms  %.2fx cp -r; the whole restore is %.2fx it\n", floorName.constData(), floor,
                floor / cpr, whole / floor);
    std::printf("fixed costs:\n");
    const auto fixed = [&](const char* name, double Round::*field) { std::printf("  %-34s %9.1f ms\n", name, med(field)); };
    fixed("database: open, scrub check, re-key", &Round::dbWork);
    fixed("database: kept copies", &Round::dbKept);
    fixed("swap, merge, projections", &Round::swap);
    fixed("commit and finish", &Round::commit);
    std::vector<double> peaks;
    for (const Round& r : all)
        peaks.push_back(double(r.peakKiB) / 1024.0);
    std::printf("peak RSS during the restore: %.1f MiB (max of rounds %.1f; target <= 200 MiB)\n", median(peaks),
                *std::max_element(peaks.begin(), peaks.end()));
    std::printf("per round (ms): cp -r, sync -f after it, sha256sum, floor | stage, unpack, prepare, install, "
                "publications | total (x cp -r, x cp -r + sync, x floor) | load\n");
    for (const Round& r : all)
        std::printf("  %.1f, %.1f, %.1f, %.1f | %.1f, %.1f, %.1f, %.1f, %.1f | %.1f (%.2fx, %.2fx, %.2fx) | %s\n    CPU of "
                    "this process: %.1f, %.1f, %.1f, %.1f, %.1f | %.1f\n",
                    r.cpr, r.cprSync, r.sha, r.floor, r.stage, r.unpack, r.mediaPrepare, r.install, r.publications,
                    r.total, r.total / r.cpr, r.total / (r.cpr + r.cprSync), r.total / r.floor, qPrintable(r.load),
                    r.cpu[0], r.cpu[1], r.cpu[2], r.cpu[3], r.cpu[4], r.cpu[5]);
    ClinicalMediaStore::bind(nullptr);
    service->database()->close();
    return 0;
}
