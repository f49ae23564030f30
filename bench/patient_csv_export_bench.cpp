// The all-patients CSV export on the 100,000-patient clinic, beside halvyra-sql writing the
// same stored columns of the same encrypted database to a file, in the same run, the two in
// turn (A B A B ...) so that each pair's ratio holds while the machine's speed drifts. The
// export is timed from the first page read to the flushed file (the presence prompt and the
// save dialog aside); the longest stretch of its work between two yields of its pacer is
// reported as well.
//
//   build/bench/patient_csv_export_bench [--benchmark_filter=...]   (halvyra-sql is looked
//   for beside the bench folder, in ../bin/, or at $HALVYRA_SQL)

#include "bench_clinic.h"

#include "runtime/clock.h"
#include "services/patients/patient_csv_export.h"
#include "services/patients/patient_record_reader.h"
#include "services/perf/cooperative_pacer.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Steady = std::chrono::steady_clock;

QString gShell;

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

QString loadavg()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(f.readAll()).section(u' ', 0, 2);
}

void ExportBesideShell(benchmark::State& state)
{
    bench_clinic::Clinic& c = bench_clinic::clinic();
    const QString dbPath = c.dir.filePath(QStringLiteral("clinic_local.db"));
    const QString exportPath = c.dir.filePath(QStringLiteral("export.csv"));
    const QString shellPath = c.dir.filePath(QStringLiteral("shell.txt"));
    PatientRecordReader reader([&c] { return c.db; }, std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {}));

    // The stored columns the export writes (computed ones such as "age" have no column).
    QSet<QString> stored;
    for (const SqlRow& row : c.db->query(QStringLiteral("PRAGMA table_info(patients)")))
        stored.insert(row.value(QStringLiteral("name")).toText());
    std::vector<double> ours, shell, ratios;
    double longestGapMs = 0;
    qint64 bytes = 0;
    qint64 patients = 0;
    QString select;
    const QString before = loadavg();
    for (auto _ : state) {
        // A: the export.
        std::int64_t lastYield = 0;
        std::int64_t longest = 0;
        const auto t0 = Steady::now();
        const auto micros = [t0] { return std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - t0).count(); };
        CooperativePacer pacer(micros, [&] {
            const std::int64_t now = micros();
            longest = std::max(longest, now - lastYield);
            lastYield = now;
        });
        const PatientCsvExport::Built built = PatientCsvExport::build(
            [&](const std::function<bool(const QList<JsonObject>&)>& onPage) { reader.streamAllPatients(onPage, c.db); }, [] {},
            pacer);
        {
            QFile out(exportPath);
            out.open(QIODevice::WriteOnly | QIODevice::Truncate);
            out.write(built.record.bytes);
            out.flush();
        }
        const double a = std::chrono::duration<double>(Steady::now() - t0).count();
        longest = std::max(longest, micros() - lastYield);
        longestGapMs = std::max(longestGapMs, double(longest) / 1000.0);
        bytes = built.record.bytes.size();
        patients = built.patients;
        if (select.isEmpty()) {
            QStringList columns;
            for (const QString& column : built.columns)
                if (stored.contains(column))
                    columns << column;
            select = QStringLiteral("SELECT ") + columns.join(u',')
                     + QStringLiteral(" FROM patients WHERE deleted_at IS NULL ORDER BY id;\n");
        }

        // B: halvyra-sql, the same stored columns of the same file into a file.
        QProcess sql;
        sql.setStandardOutputFile(shellPath);
        const auto t1 = Steady::now();
        sql.start(gShell, {dbPath});
        sql.waitForStarted();
        sql.write("PRAGMA key = \"x'2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99'\";\n");
        sql.write(select.toUtf8());
        sql.closeWriteChannel();
        sql.waitForFinished(-1);
        const double b = std::chrono::duration<double>(Steady::now() - t1).count();
        if (sql.exitCode() != 0) {
            state.SkipWithError("halvyra-sql failed");
            break;
        }
        ours.push_back(a);
        shell.push_back(b);
        ratios.push_back(a / b);
    }
    state.counters["export_s"] = median(ours);
    state.counters["halvyra_sql_s"] = median(shell);
    state.counters["ratio"] = median(ratios);
    state.counters["longest_work_between_yields_ms"] = longestGapMs;
    state.counters["patients"] = double(patients);
    state.counters["csv_MB"] = double(bytes) / (1024.0 * 1024.0);
    std::printf("export %.2f s, halvyra-sql %.2f s (%.1f MB of rows), ratio median %.2fx; longest work between yields "
                "%.1f ms; load %s -> %s\n",
                median(ours), median(shell), double(QFileInfo(shellPath).size()) / (1024.0 * 1024.0), median(ratios),
                longestGapMs, qPrintable(before), qPrintable(loadavg()));
}

// The patient stream alone (pages read and mapped, nothing written): the part of the export
// that is the store's.
void StreamOnly(benchmark::State& state)
{
    bench_clinic::Clinic& c = bench_clinic::clinic();
    PatientRecordReader reader([&c] { return c.db; }, std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {}));
    for (auto _ : state) {
        qint64 n = 0;
        reader.streamAllPatients([&n](const QList<JsonObject>& page) {
            n += page.size();
            return true;
        }, c.db);
        benchmark::DoNotOptimize(n);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    gShell = qEnvironmentVariable("HALVYRA_SQL");
    if (gShell.isEmpty())
        gShell = QFileInfo(QString::fromLocal8Bit(argv[0])).absolutePath() + QStringLiteral("/../bin/halvyra-sql");
    benchmark::RegisterBenchmark("patient_csv_export/100k_beside_halvyra_sql", ExportBesideShell)
        ->Iterations(5)
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("patient_csv_export/100k_stream_only", StreamOnly)->Iterations(3)->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    bench_clinic::clinic();
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
