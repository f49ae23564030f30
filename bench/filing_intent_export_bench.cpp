// The plain export of pending clinical media filing intents beside the baseline it must stay
// close to, in one run: 10,000 pending dental image intents whose sealed files hold 200 KiB each
// (2 GB of random bytes, as incompressible as the JPEGs they stand for) exported by
// `ClinicPlainExport::writePendingFilingIntentsToSink` into a published archive (each file opened
// from the sealed store, checked against its length and SHA-256, its line and its bytes written)
// beside `tar -c` of the same 10,000 files already decrypted into a folder (goal: at most 2x).
// Rounds alternate A/B; medians in milliseconds.

#include "bench_device.h"
#include "bench_media_clinic.h"

#include "app/clinical_media_filing_services.h"
#include "services/clinical_resources/clinical_media_filing_intent.h"
#include "services/clinical_resources/clinical_media_filing_intent_export.h"
#include "services/clinical_resources/sqlite_clinical_media_filing_intent_store.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/plain_export/clinic_plain_export.h"
#include "services/plain_export/pending_filing_intent_summary.h"
#include "services/plain_export/plain_zip_archive_sink.h"
#include "services/sensitive_memory_cache_registry.h"
#include "services/storage_path_manager.h"
#include "services/sync/sync_canonical_json.h"
#include "storage/database.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// Takes its own copy, so sorting leaves the caller's samples in round order. It needs at least one
// sample. With an even count it returns the upper of the two middle values: 10, 20, 30, 40 gives
// v[2], which is 30.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

// Builds the whole fixture once, untimed, then times three closures over it in each round. The
// closures only read the fixture and replace their own output, so every round works on the same
// files and rows.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 10000;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 3;
    // 204,800 bytes, a multiple of 4: the random fill below writes whole 32-bit words, 51,200 of
    // them, and would leave a tail unwritten for a size that is not.
    constexpr int kBytes = 200 * 1024;
    bench_device::Device device;
    auto service = device.service();
    bench_media_clinic::open(*service);
    const QString tenant = bench_media_clinic::kTenantNamespace;
    const QString patient = QStringLiteral("P1");

    const QString plainFolder = device.dir.path() + QStringLiteral("/plain");
    // Opening a QFile for writing does not create missing folders, so this one has to exist before
    // the loop writes its first plain copy.
    QDir().mkpath(plainFolder);
    const StoragePathManager& paths = service->storagePaths();
    auto db = service->database();
    // A fixed start instead of the current time, so the rows carry the same timestamps in every
    // run.
    const qint64 base = QDateTime(QDate(2026, 12, 1), QTime(10, 0), Qt::UTC).toMSecsSinceEpoch();
    // All rows go in through one transaction, which spares the setup a commit for each intent.
    db->transaction([&](Database& tx) {
        for (int i = 0; i < count; ++i) {
            // Left uninitialized because the next line overwrites every byte.
            QByteArray bytes(kBytes, Qt::Uninitialized);
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
            // Zero-padded to five digits, so 7 becomes img-00007 and the text order of the ids
            // follows the numeric order up to 99,999.
            const QString id = QStringLiteral("img-%1").arg(i, 5, 10, QLatin1Char('0'));
            const QString name = id + QStringLiteral(".jpg");
            // This one relative path goes into the seal, the replay JSON, the final_path column
            // and the identity digest. All four have to agree, so change it here and not at a
            // single use.
            const QString relative = paths.generateRelativePath(name, patient, QStringLiteral("images"));
            const QString file = paths.resolveToAbsolutePath(relative);
            QDir().mkpath(QFileInfo(file).absolutePath());
            QFile sealed(file);
            sealed.open(QIODevice::WriteOnly);
            sealed.write(ClinicalMediaStore::seal(relative, bytes));
            // The same bytes unsealed, under a flat name: tar and the export then carry identical
            // content. Both QFile objects close at the end of the iteration, so everything is
            // written out before any timing starts.
            QFile plain(plainFolder + QLatin1Char('/') + name);
            plain.open(QIODevice::WriteOnly);
            plain.write(bytes);

            // Taken over the plaintext, not the sealed file, to match the plaintext_sha256 and
            // plaintext_byte_length columns.
            const QString hash = clinicalMediaContentHash(bytes);
            // Encoded once and kept as a string, because the row and the identity digest must both
            // use exactly this text.
            const QString replay = SyncCanonicalJson::encode(JsonObject{
                {QStringLiteral("id"), id},
                {QStringLiteral("tenant_namespace"), tenant},
                {QStringLiteral("module_id"), QStringLiteral("dental.core")},
                {QStringLiteral("schema_name"), QStringLiteral("dental.image_metadata.v1")},
                {QStringLiteral("schema_version"), 1},
                {QStringLiteral("scope_type"), QStringLiteral("patient")},
                {QStringLiteral("scope_id"), patient},
                {QStringLiteral("patient_id"), patient},
                {QStringLiteral("event_kind"), QStringLiteral("filed")},
                {QStringLiteral("payload"),
                 JsonObject{{QStringLiteral("media_relative_reference"), relative},
                            {QStringLiteral("sha256"), hash},
                            {QStringLiteral("byte_size"), JsonValue(static_cast<long long>(kBytes))}}},
            });
            // Intents are one second apart: number 3 gets 10:00:03.000Z, and the last of 10,000
            // gets 12:46:39.000Z.
            const QString at = QDateTime::fromMSecsSinceEpoch(base + i * 1000LL, Qt::UTC)
                                   .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
            // Five of the sixteen columns are literals; the eleven bound values must keep the
            // order of the placeholders. The digest is computed from the same values the row
            // stores, and the three time columns share one timestamp.
            tx.execute(QStringLiteral(
                           "INSERT INTO clinical_media_filing_intents (resource_id, tenant_namespace, patient_id, "
                           "media_kind, replay_content_json, final_path, plaintext_sha256, plaintext_byte_length, "
                           "identity_fingerprint, intent_generation, journal_revision, state, attempt_count, "
                           "next_attempt_at, created_at, updated_at) VALUES (?, ?, ?, 'dental_image', ?, ?, ?, ?, ?, "
                           "'gen-1', 0, 'sealed', 0, ?, ?, ?)"),
                       {id, tenant, patient, replay, relative, hash, qint64(kBytes),
                        ClinicalMediaFilingIntent::computeIdentityDigest(relative, ClinicalMediaFilingKind::dentalImage,
                                                                         patient, kBytes, hash, replay, id, tenant),
                        at, at, at});
        }
        return true;
    });
    // The cast comes first so that the product is computed as a double: as int it would overflow
    // from 10,486 intents on.
    std::printf("%d pending intents of %d bytes (%.2f GB)\n", count, kBytes, double(count) * kBytes / 1e9);

    const QString tarPath = device.dir.path() + QStringLiteral("/reference.tar");
    // tar runs inside the plain folder and writes its output beside it, so the archive never
    // includes itself.
    const auto reference = [&] {
        QFile::remove(tarPath);
        QProcess tar;
        tar.setWorkingDirectory(plainFolder);
        tar.start(QStringLiteral("tar"), {QStringLiteral("-cf"), tarPath, QStringLiteral(".")});
        // No time limit: the default of 30 seconds could cut the wait short on a slow disk.
        tar.waitForFinished(-1);
        if (tar.exitCode() != 0)
            std::fprintf(stderr, "tar failed\n");
    };
    const QString archivePath = device.dir.path() + QStringLiteral("/pending-filings.zip");
    // Filled anew by each export, so the totals printed at the end are those of the last round.
    PendingFilingIntentSummary summary;
    const auto product = [&] {
        QFile::remove(archivePath);
        auto filings = ClinicalMediaFilingServices::createClinicalMediaFilingIntentStore(*service);
        PlainZipArchiveSink sink(archivePath);
        summary = ClinicPlainExport::writePendingFilingIntentsToSink(sink, *service, *filings, {tenant},
                                                                     SensitiveMemoryCacheRegistry::generation(),
                                                                     std::nullopt);
        // Closed inside the timed closure, so the measured time includes finishing the archive.
        sink.close();
    };
    using Steady = std::chrono::steady_clock;
    // Uses the steady clock, which adjustments of the system time do not move, and returns
    // fractional milliseconds.
    const auto time = [](const auto& f) {
        const auto t0 = Steady::now();
        f();
        return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
    };
    // Where the export's time goes: the listing and each entry's read (metadata comparison, the
    // sealed file opened, length and SHA-256 checked), without the archive.
    const auto listing = [&] {
        auto filings = ClinicalMediaFilingServices::createClinicalMediaFilingIntentStore(*service);
        ClinicalMediaFilingIntentExport::stream(
            *filings, std::nullopt,
            [&](const QString& relative, qint64 max) { return ClinicPlainExport::openMedia(*service, relative, max); },
            [](ClinicalMediaFilingIntentExportEntry&) { return true; });
    };
    // One sample per round in each: a for tar, b for the export, c for the listing and reads.
    std::vector<double> a, b, c;
    for (int r = 0; r < rounds; ++r) {
        a.push_back(time(reference));
        b.push_back(time(product));
        c.push_back(time(listing));
        std::printf("round %d: tar %.0f ms, export %.0f ms (listing and reads alone %.0f ms)\n", r + 1, a.back(),
                    b.back(), c.back());
        // Shows each round as it ends even when stdout is a pipe or a file, where output is
        // otherwise held in a buffer.
        std::fflush(stdout);
    }
    // Only tar and the export enter the ratio; the listing times appear in the round lines alone.
    const double ref = median(a);
    const double run = median(b);
    std::printf("tar -c of the decrypted files:   %9.0f ms (%lld bytes)\n", ref,
                static_cast<long long>(QFileInfo(tarPath).size()));
    std::printf("writePendingFilingIntentsToSink: %9.0f ms (%lld bytes, %lld lines, %lld invalid, %lld unavailable)\n",
                run, static_cast<long long>(QFileInfo(archivePath).size()), static_cast<long long>(summary.recordCount),
                static_cast<long long>(summary.invalidBytesCount),
                static_cast<long long>(summary.unavailableOrUnreadableCount));
    // For example, 4,000 ms for tar and 6,000 ms for the export print 1.50x. The goal is only
    // printed: the exit code is 0 whatever the ratio.
    std::printf("ratio: %.2fx (goal: at most 2x)\n", run / ref);
    // Removed only now because the lines above read the sizes of both archives from disk.
    QFile::remove(tarPath);
    QFile::remove(archivePath);
    return 0;
}
