// The earlier system's bundle import beside the CSV import's commit of the same patients.
//
// A patients.csv of HALVYRA_VASKERON_BENCH_PATIENTS patients (default 100,000: id, number, name,
// mobile) is written once. The bundle import brings a plain bundle folder holding it into a fresh
// encrypted clinic, end to end (the bundle check, both readings of the table, the writes); the
// CSV import analyses, stages and plans the same file in a second fresh clinic of the same kind
// and its commit (one transaction) is timed. Both clinics are the program's database service over
// a clinic folder. Printed side by side: the wall time and the time per patient.
//
// With HALVYRA_VASKERON_BENCH_TABLE_MIB set (512: the table cap), the rows carry remarks that
// make patients.csv that size, and only the bundle import runs, with its peak resident memory
// above what the process held before it. With HALVYRA_VASKERON_BENCH_ZIP=1 the bundle import also
// runs over the same files packed as one ZIP part (deflated), read where it is. Each side runs in
// a child process of its own (its peak is its own). Run by hand; 100,000 patients take about a
// minute.
#include "bench_memory.h"
#include "import_media_clinic.h"
#include "services/csv_import/csv_import_coordinator.h"
#include "services/csv_import/csv_import_planner.h"
#include "services/csv_import/csv_import_repository.h"
#include "services/csv_import/file_csv_byte_source.h"
#include "services/csv_import/patient_csv_import_committer.h"
#include "services/legacy_import/vaskeron_bundle_csv.h"
#include "services/legacy_import/vaskeron_import_service.h"
#include "services/local_db/local_db_record_families.h"
#include "services/patients/atomic_csv_patient_writer.h"
#include "services/patients/patient_identity_queries.h"
#include "services/patients/patient_origin_tag_store.h"
#include "services/patients/patient_records.h"
#include "services/plain_export/zip_stream_writer.h"
#include "services/security/privileged_action_grant.h"
#include "services/sync/sync_event_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>

namespace {

// The bundle folder: patients.csv streamed to disk (the bench keeps no rows), the other records
// tables empty, README.txt declaring the counts.
void writeBundle(const QString& folder, int patients, qint64 tableBytes)
{
    QDir().mkpath(folder);
    const auto put = [&folder](const QString& name, const QByteArray& bytes) {
        QFile f(folder + u'/' + name);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
            std::abort();
    };
    QFile table(folder + QStringLiteral("/patients.csv"));
    if (!table.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    const bool padded = tableBytes > 0;
    table.write(padded ? "id,patient_number,patient_name,mobile_number,remarks\r\n"
                       : "id,patient_number,patient_name,mobile_number\r\n");
    const qint64 perRow = padded ? std::max<qint64>(0, tableBytes / patients - 64) : 0;
    const QByteArray remark = QByteArray("Allergic to penicillin; review BP every visit. ").repeated(int(perRow / 48 + 1)).left(perRow);
    QByteArray block;
    for (int i = 0; i < patients; ++i) {
        block += QByteArray::number(i + 1) + ",P" + QByteArray::number(100000 + i) + ",Patient " + QByteArray::number(i)
                 + " Raghavan,98" + QByteArray::number(10000000 + i);
        if (padded)
            block += ",\"" + remark + '"';
        block += "\r\n";
        if (block.size() > (1 << 20)) {
            table.write(block);
            block.clear();
        }
    }
    table.write(block);
    table.close();
    put(QStringLiteral("appointments.csv"), "id,patient_id,appointment_date\r\n");
    put(QStringLiteral("bills.csv"), "id,patientId\r\n");
    put(QStringLiteral("star_ratings.csv"), "patient_id,rating\r\n");
    put(QStringLiteral("local_documents.csv"), "patient_id,file_path,file_present\r\n");
    put(QStringLiteral("README.txt"), "Vaskeron export\npatients.csv - " + QByteArray::number(patients)
                                          + " rows\nappointments.csv - 0 rows\nbills.csv - 0 rows\n"
                                            "star_ratings.csv - 0 rows\nlocal_documents.csv - 0 rows\n");
}

// The same bundle as one ZIP part ("records.zip") in a folder of its own.
void packBundle(const QString& folder, const QString& into)
{
    QDir().mkpath(into);
    ZipStreamWriter zip(into + QStringLiteral("/records.zip"));
    const QDateTime when = QDateTime::currentDateTimeUtc();
    for (const QString& name : QDir(folder).entryList(QDir::Files, QDir::Name))
        zip.addFile(name, folder + u'/' + name, when, 6);
    zip.finish();
}

double secondsOf(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e9; }

// The processor time of the whole process (every thread, user and system) so far: on a loaded
// machine it moves far less than the wall time, so the sides are also compared by it.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The CSV import of the file into the clinic, wired as the program wires it (the patient store's
// CSV writer, one sync mutation batch with held counters per commit), with its confirmation
// granted at once. The commit's wall time.
double csvCommit(import_media::Clinic& clinic, const QString& file, qint64* inserted, double* cpu)
{
    LocalDbService& service = *clinic.device.service;
    const LocalRecordContext& context = service.records().context();
    PatientRecords& patients = service.patients();
    auto db = service.database();
    auto repository = std::make_shared<CsvImportRepository>(db, CsvImportRepository::UuidGenerator(), context.clock);
    auto planner = std::make_shared<CsvImportPlanner>(db, repository);
    std::atomic<SyncMutationBatch*> active{nullptr};
    auto writer = std::make_shared<AtomicCsvPatientWriter>(patients, [&active] { return active.load(); });
    PatientCsvImportCommitter::Operations ops;
    ops.ensureOriginTag = [&patients] { return patients.originTags().ensureOriginTag(); };
    ops.mint = [](Database& tx, const QString& tag, std::int64_t minimum) {
        const auto m = PatientIdentityQueries::mint(tx, tag, minimum);
        return PatientCsvImportCommitter::Minted{m.display, m.identity};
    };
    ops.mintNext = [](Database& tx, const QString& tag, std::int64_t minimum) {
        const auto m = PatientIdentityQueries::mintFrom(tx, tag, minimum);
        return PatientCsvImportCommitter::Minted{m.display, m.identity};
    };
    ops.raiseWitness = [&patients](const QString& tag, std::int64_t seq) { patients.originTags().raiseWitness(tag, seq); };
    auto store = context.localEventStore();
    ops.runInBatch = [&](const std::function<void(Database&)>& body) {
        store->commitBatch<int>([&](SyncMutationBatch& batch) {
            batch.holdCounterRows();
            active.store(&batch);
            body(batch.transaction());
            active.store(nullptr);
            return 0;
        });
    };
    ops.consumeGrant = [](const PrivilegedActionGrant&, HighRiskActionKind, QByteArrayView) {};
    auto committer = std::make_shared<PatientCsvImportCommitter>(repository, writer, ops, context.clock);
    CsvImportCoordinator::Callbacks callbacks;
    callbacks.authorize = [](const QString&, const QByteArray& d) {
        return PrivilegedActionGrant{HighRiskActionKind::bulkPatientImport, d, {}, {}};
    };
    CsvImportCoordinator coordinator(repository, planner, committer, callbacks);

    auto source = std::make_shared<FileCsvByteSource>(file, QStringLiteral("patients.csv"), QFileInfo(file).size());
    const CsvAnalysis analysis = coordinator.analyze(source, {}).copyWith(false, false, false);
    QList<CsvColumnMapping> mappings;
    // Column 0 is the source database's id, which the CSV import has no field for.
    for (const auto& p : analysis.proposals)
        if (p.destination && p.sourceIndex != 0)
            mappings.append(CsvColumnMapping{{p.sourceIndex}, *p.destination, false, true, QStringLiteral(" ")});
    PatientCsvNormalizationOptions options;
    options.dateOrderConfirmed = true;
    options.referenceDateUtc = Clock::system().now();
    const auto staged = coordinator.stage(analysis, mappings, options, source, {}, {});
    QElapsedTimer timer;
    timer.start();
    const double cpuBefore = cpuSeconds();
    const auto result = coordinator.commit(staged.sessionId, CsvImportPolicy{});
    const double seconds = secondsOf(timer);
    *cpu = cpuSeconds() - cpuBefore;
    *inserted = result.inserted;
    return seconds;
}

// One side in a process of its own, so that each peak counts its own heap: "bundle" or "csv",
// then the bundle folder and the clinic folder. Prints its line and "seconds=<wall>".
int runSide(const QString& side, const QString& bundle, const QString& clinicFolder, int patients)
{
    import_media::Clinic clinic(clinicFolder);
    const long before = bench_memory::statusKb("VmRSS:");
    bench_memory::resetPeak();
    QElapsedTimer timer;
    timer.start();
    if (side == QLatin1String("csv")) {
        qint64 inserted = 0;
        double cpu = 0;
        const double commitSeconds = csvCommit(clinic, bundle + QStringLiteral("/patients.csv"), &inserted, &cpu);
        const double total = secondsOf(timer);
        const long peak = bench_memory::statusKb("VmHWM:");
        std::printf("CSV import: commit           %8.2f s  %6.3f ms a patient  %lld inserted  cpu %.2f s\n", commitSeconds,
                    commitSeconds * 1000.0 / patients, static_cast<long long>(inserted), cpu);
        std::printf("CSV import: end to end       %8.2f s  %6.3f ms a patient  (analysis, staging, planning, commit)  "
                    "peak +%ld MiB\n",
                    total, total * 1000.0 / patients, (peak - before) / 1024);
        std::printf("seconds=%f\ncpu=%f\n", commitSeconds, cpu);
        return inserted == patients ? 0 : 1;
    }
    if (side == QLatin1String("writes")) {
        // The import's writes alone: the same patients, normalised beforehand, committed through
        // the patient store in the import's batches (receipts, search rows, sync events).
        PatientRecords& records = clinic.device.service->patients();
        QList<PatientRecords::ImportedPatient> all;
        VaskeronBundleCsv(VaskeronDeclaredRows{}).forEachRow(bundle + QStringLiteral("/patients.csv"),
                                                             [&](const VaskeronNamedRow& row, qint64) {
            SyncStoredRow fields;
            for (const char* column : {"patient_number", "patient_name", "mobile_number"})
                fields.insert(QString::fromLatin1(column), SyncStoredValue(row.value(QString::fromLatin1(column))));
            all.append({records.normalize(fields, false), {QStringLiteral("vaskeron:bench"), row.value(QStringLiteral("id"))}});
        });
        const auto binding = clinic.device.service->records().captureBinding();
        timer.restart();
        const double cpuBefore = cpuSeconds();
        for (qsizetype start = 0; start < all.size(); start += VaskeronImportService::kPatientBatch)
            records.commitImportedPatients(all.mid(start, VaskeronImportService::kPatientBatch), binding);
        const double seconds = secondsOf(timer);
        const double cpu = cpuSeconds() - cpuBefore;
        std::printf("bundle import: its writes    %8.2f s  %6.3f ms a patient  (batches of %d)  cpu %.2f s\n", seconds,
                    seconds * 1000.0 / patients, VaskeronImportService::kPatientBatch, cpu);
        std::printf("seconds=%f\ncpu=%f\n", seconds, cpu);
        return 0;
    }
    // Where the time went, from the run's own progress: the bundle check, the first reading of
    // patients.csv, the admission (second reading, decisions and writes), the rest.
    QList<std::pair<QString, double>> phases;
    const auto progress = [&](const QString& message, double) {
        const QString phase = message.section(u':', 0, 0).section(QStringLiteral("..."), 0, 0);
        if (phases.isEmpty() || phases.last().first != phase)
            phases.append({phase, secondsOf(timer)});
    };
    const double cpuBefore = cpuSeconds();
    const ImportReport r = VaskeronImportService::instance()->importFrom(bundle, progress);
    const double seconds = secondsOf(timer);
    const double cpu = cpuSeconds() - cpuBefore;
    const long peak = bench_memory::statusKb("VmHWM:");
    QString breakdown;
    for (qsizetype i = 0; i < phases.size(); ++i) {
        const double end = i + 1 < phases.size() ? phases.at(i + 1).second : seconds;
        if (end - phases.at(i).second >= 0.01)
            breakdown += QStringLiteral("  %1 %2 s").arg(phases.at(i).first).arg(end - phases.at(i).second, 0, 'f', 2);
    }
    std::printf("bundle import%s: end to end  %8.2f s  %6.3f ms a patient  %d imported, %d failures  peak +%ld MiB  "
                "cpu %.2f s\n",
                side == QLatin1String("bundle-zip") ? " (zip)" : "", seconds, seconds * 1000.0 / patients, r.patients,
                int(r.failures.size()), (peak - before) / 1024, cpu);
    std::printf("  of which:%s\n", qPrintable(breakdown));
    std::printf("seconds=%f\ncpu=%f\n", seconds, cpu);
    return r.patients == patients ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bool ok = false;
    int patients = qEnvironmentVariable("HALVYRA_VASKERON_BENCH_PATIENTS").toInt(&ok);
    if (!ok || patients <= 0)
        patients = 100'000;
    if (argc == 4)
        return runSide(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                       patients);
    const qint64 tableMib = qEnvironmentVariable("HALVYRA_VASKERON_BENCH_TABLE_MIB").toLongLong();
    QTemporaryDir dir;
    const QString bundle = dir.filePath(QStringLiteral("bundle"));
    writeBundle(bundle, patients, tableMib << 20);
    std::printf("patients.csv: %d patients, %.1f MiB\n", patients,
                double(QFileInfo(bundle + QStringLiteral("/patients.csv")).size()) / (1 << 20));
    std::fflush(stdout);
    const bool zip = qEnvironmentVariableIntValue("HALVYRA_VASKERON_BENCH_ZIP") == 1;
    if (zip)
        packBundle(bundle, dir.filePath(QStringLiteral("bundle-zip")));
    QStringList sides{QStringLiteral("bundle")};
    if (tableMib <= 0)
        sides << QStringLiteral("writes") << QStringLiteral("csv");
    if (zip)
        sides << QStringLiteral("bundle-zip");
    QList<double> seconds;
    QList<double> cpu;
    int failed = 0;
    for (const QString& side : sides) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QString from = side == QLatin1String("bundle-zip") ? dir.filePath(QStringLiteral("bundle-zip")) : bundle;
        child.start(QCoreApplication::applicationFilePath(), {side, from, dir.filePath(QStringLiteral("clinic-") + side)});
        child.waitForFinished(-1);
        failed += child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0;
        for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
            if (line.startsWith("seconds="))
                seconds.append(line.mid(8).toDouble());
            else if (line.startsWith("cpu="))
                cpu.append(line.mid(4).toDouble());
            else if (!line.isEmpty())
                std::printf("%s\n", line.constData());
        }
    }
    if (seconds.size() >= 3 && cpu.size() == seconds.size()) {
        std::printf("bundle import end to end / CSV import commit  %.2fx  (cpu %.2fx)\n", seconds.at(0) / seconds.at(2),
                    cpu.at(0) / cpu.at(2));
        std::printf("bundle import writes / CSV import commit      %.2fx  (cpu %.2fx)\n", seconds.at(1) / seconds.at(2),
                    cpu.at(1) / cpu.at(2));
        if (seconds.size() == 4)
            std::printf("bundle import (zip) end to end / CSV commit   %.2fx  (cpu %.2fx)\n", seconds.at(3) / seconds.at(2),
                        cpu.at(3) / cpu.at(2));
    }
    return failed;
}
