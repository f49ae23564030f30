// The patient record copy beside the baseline it must stay close to, in one run:
// `ClinicPlainExport::writePatientArchiveToPath` for a patient with 300 sealed documents of
// 200 KB (60 MB: opened from the sealed store, deflated, tables, README, manifest, published)
// beside `zip -r` of the same 300 files already decrypted into a folder (goal: at most 1.5x).
// Medians of 3 rounds, in milliseconds.

#include "bench_device.h"
#include "bench_media_clinic.h"

#include "clinical_media_filing_services.h"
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
#include <QProcess>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <vector>

using bench_media_clinic::medianMs;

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
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        const QString name = QStringLiteral("doc_%1.jpg").arg(i, 3, 10, QLatin1Char('0'));
        const QString relative = paths.generateRelativePath(name, QStringLiteral("P1"), QStringLiteral("documents"));
        ClinicalMediaStore::writeFile(paths.resolveToAbsolutePath(relative), relative, bytes);
        db->execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, created_at) "
                                   "VALUES (?, 'P1', ?, ?, 'document', '2028-01-31T05:00:00.000Z')"),
                    {QStringLiteral("d%1").arg(i, 3, 10, QLatin1Char('0')), relative, name});
        QFile plain(plainFolder + QLatin1Char('/') + name);
        plain.open(QIODevice::WriteOnly);
        plain.write(bytes);
    }

    const int rounds = 3;
    const QString zipPath = device.dir.path() + QStringLiteral("/reference.zip");
    const double reference = medianMs(rounds, [&] {
        QFile::remove(zipPath);
        QProcess zip;
        zip.setWorkingDirectory(plainFolder);
        zip.start(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-r"), zipPath, QStringLiteral(".")});
        zip.waitForFinished(-1);
    });
    const QString archivePath = device.dir.path() + QStringLiteral("/tessaro-patient-record.zip");
    qint64 documents = 0;
    const double run = medianMs(rounds, [&] {
        auto filings = ClinicalMediaFilingServices::createClinicalMediaFilingIntentStore(*service);
        ClinicPlainArchiveReport report = ClinicPlainExport::writePatientArchiveToPath(
            *service, QStringLiteral("P1"), {bench_media_clinic::kTenantNamespace}, *filings,
            SensitiveMemoryCacheRegistry::generation(), archivePath);
        documents = report.documentFileCount;
        report.wipeManifest();
    });
    QStringList relatives;
    for (const SqlRow& row : db->query(QStringLiteral("SELECT file_path FROM local_documents")))
        relatives.append(row.at(0).toText());
    const double opens = medianMs(rounds, [&] {
        for (const QString& r : relatives)
            (void)ClinicPlainExport::openMedia(*service, r);
    });
    std::printf("of which opening the 300 sealed files: median %.0f ms\n", opens);
    std::printf("patient with 300 documents of 200 KB (%lld written into the archive)\n", static_cast<long long>(documents));
    std::printf("zip -r of the decrypted files: median %.0f ms\n", reference);
    std::printf("writePatientArchiveToPath: median %.0f ms\n", run);
    std::printf("ratio: %.2fx (goal: at most 1.5x)\n", run / reference);
    ClinicalMediaStore::bind(nullptr);
    return 0;
}
