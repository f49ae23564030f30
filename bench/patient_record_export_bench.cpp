// The patient record copy beside the baseline it must stay close to, in one run:
// `ClinicPlainExport::writePatientArchiveToPath` for a patient with 300 sealed documents of
// 200 KB (60 MB: opened from the sealed store, deflated, tables, README, manifest, published)
// beside `zip -r` of the same 300 files already decrypted into a folder (goal: at most 1.5x).
// Alternating rounds (5, or HALVYRA_BENCH_ROUNDS); medians in milliseconds.

#include "bench_ab.h"
#include "bench_device.h"
#include "bench_media_clinic.h"

#include "app/clinical_media_filing_services.h"
#include "services/clinical_resources/sqlite_clinical_media_filing_intent_store.h"
#include "services/media/clinical_media_store.h"
#include "services/plain_export/clinic_plain_export.h"
#include "services/sensitive_memory_cache_registry.h"
#include "services/storage_path_manager.h"
#include "storage/database.h"
#include "storage/sql_row.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <vector>

using bench_media_clinic::medianMs;

// Seeds one patient with 300 documents, each stored once through ClinicalMediaStore with a
// database row and once as a plain file, so both timed closures work on the same bytes. The
// opening of the stored files is then timed separately to show its share of the export.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bench_device::Device device;
    auto service = device.service();
    bench_media_clinic::open(*service);

    // 300 documents of 200 KB of random bytes (as incompressible as the JPEG scans they stand for).
    const QString plainFolder = device.dir.path() + QStringLiteral("/plain");
    QDir().mkpath(plainFolder);
    const StoragePathManager& paths = service->storagePaths();
    auto db = service->database();
    for (int i = 0; i < 300; ++i) {
        QByteArray bytes(200 * 1024, Qt::Uninitialized);
        // fillRange counts 32-bit words, not bytes: 204,800 bytes make 51,200 words. The size must
        // stay a multiple of 4, or the last bytes would remain uninitialized.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        const QString name = QStringLiteral("doc_%1.jpg").arg(i, 3, 10, QLatin1Char('0'));
        const QString relative = paths.generateRelativePath(name, QStringLiteral("P1"), QStringLiteral("documents"));
        // The same relative path goes to the store, into the row's file_path and later to
        // openMedia, so the three must agree.
        ClinicalMediaStore::writeFile(paths.resolveToAbsolutePath(relative), relative, bytes);
        db->execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, created_at) "
                                   "VALUES (?, 'P1', ?, ?, 'document', '2028-01-31T05:00:00.000Z')"),
                    {QStringLiteral("d%1").arg(i, 3, 10, QLatin1Char('0')), relative, name});
        // Declared inside the loop so that its destructor flushes and closes each file before zip
        // reads the folder.
        QFile plain(plainFolder + QLatin1Char('/') + name);
        plain.open(QIODevice::WriteOnly);
        plain.write(bytes);
    }

    const QString zipPath = device.dir.path() + QStringLiteral("/reference.zip");
    const QString archivePath = device.dir.path() + QStringLiteral("/tessaro-patient-record.zip");
    qint64 documents = 0;
    const bench_ab::Rounds rounds = bench_ab::alternate(
        bench_ab::rounds(5),
        [&] {
            // Created inside the closure, so its cost counts towards every export round.
            auto filings = ClinicalMediaFilingServices::createClinicalMediaFilingIntentStore(*service);
            ClinicPlainArchiveReport report = ClinicPlainExport::writePatientArchiveToPath(
                *service, QStringLiteral("P1"), {bench_media_clinic::kTenantNamespace}, *filings,
                SensitiveMemoryCacheRegistry::generation(), archivePath);
            // Overwritten each round; the count printed at the end is the last round's.
            documents = report.documentFileCount;
            report.wipeManifest();
        },
        [&] {
            // zip updates an archive that already exists, so without this removal later rounds
            // would measure an update instead of a full build.
            QFile::remove(zipPath);
            QProcess zip;
            // With the folder as working directory, "." yields relative entry names. The archive
            // itself lies outside that folder, so zip doesn't pack its own output.
            zip.setWorkingDirectory(plainFolder);
            zip.start(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-r"), zipPath, QStringLiteral(".")});
            // -1 lifts QProcess's default 30-second limit, which could otherwise end the wait, and
            // the timing, before zip is done.
            zip.waitForFinished(-1);
        });
    QStringList relatives;
    for (const SqlRow& row : db->query(QStringLiteral("SELECT file_path FROM local_documents")))
        relatives.append(row.at(0).toText());
    // Each of the 3 runs opens all the files, so the median is for the whole set, not per file.
    const double opens = medianMs(3, [&] {
        for (const QString& r : relatives)
            (void)ClinicPlainExport::openMedia(*service, r);
    });
    std::printf("patient with 300 documents of 200 KB (%lld written into the archive, %lld bytes)\n",
                static_cast<long long>(documents), static_cast<long long>(QFileInfo(archivePath).size()));
    bench_ab::print("writePatientArchiveToPath", "zip -r of the decrypted files", rounds, "at most 1.5x");
    std::printf("of which opening the 300 sealed files: median %.0f ms\n", opens);
    // Unbinds the store while the service is still alive; the locals are destroyed only after the
    // return.
    ClinicalMediaStore::bind(nullptr);
    return 0;
}
