// The all-patients CSV export on the 100,000-patient clinic, beside halvyra-sql writing the
// same stored columns of the same encrypted database to a file, in the same run, the two in
// turn (A B A B ...) so that each pair's ratio holds while the machine's speed drifts.
//
// The export runs as the directory runs it (its worker, its currency checks, the atomic save
// with its flushes to disk: the new file synced before its rename, the folder after it), the
// presence prompt and the save dialog answered at once; it is timed from the menu action to the
// directory's "finished". halvyra-sql is timed from its start to its output file and folder
// synced the same way, and also to its exit alone (its output then still in the page cache,
// which is less than the export must do). Meanwhile a 1 ms timer on the UI thread records the
// longest gap between two turns of its event loop; the same watch over an idle second before
// the runs gives the machine's own floor. The first export's bytes are compared with the CSV
// made the plain way (patient maps, their union of keys, the guarded cells joined by row()).
//
//   build/bench/patient_csv_export_bench [--benchmark_filter=...]   (halvyra-sql is looked
//   for beside the bench folder, in ../bin/, or at $HALVYRA_SQL)

#include "bench_clinic.h"

#include "runtime/clock.h"
#include "screens/directory/admin_dashboard_screen.h"
#include "services/clinical_file_save.h"
#include "services/clinical_file_save_dialog.h"
#include "services/csv_export_encoding.h"
#include "services/patients/patient_csv_export.h"
#include "services/security/crypto_primitives.h"
#include "services/patients/patient_record_reader.h"
#include "services/perf/cooperative_pacer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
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

double seconds(Steady::time_point from, Steady::time_point to) { return std::chrono::duration<double>(to - from).count(); }

qint64 threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The longest time between two turns of the UI thread's event loop while it runs, on the wall
// clock (what a user waits, the machine's other work included) and in the thread's own CPU
// time (the work this process did on the UI thread between two turns).
class LoopGapWatch {
public:
    LoopGapWatch()
    {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(1);
        QObject::connect(&_timer, &QTimer::timeout, [this] { tick(); });
    }
    void start()
    {
        _longest = _longestCpu = _longestAt = _longestCpuAt = 0;
        _clock.start();
        _last = 0;
        _lastCpu = threadCpuNs();
        _timer.start();
    }
    // Milliseconds.
    double stop()
    {
        tick();
        _timer.stop();
        return double(_longest) / 1e6;
    }
    double longestCpuMs() const { return double(_longestCpu) / 1e6; }
    // When the longest stretch of UI-thread work ended, in milliseconds after start().
    double longestCpuAtMs() const { return double(_longestCpuAt) / 1e6; }
    double longestAtMs() const { return double(_longestAt) / 1e6; }

private:
    void tick()
    {
        const qint64 now = _clock.nsecsElapsed();
        const qint64 cpu = threadCpuNs();
        if (now - _last > _longest) {
            _longest = now - _last;
            _longestAt = now;
        }
        if (cpu - _lastCpu > _longestCpu) {
            _longestCpu = cpu - _lastCpu;
            _longestCpuAt = now;
        }
        _last = now;
        _lastCpu = cpu;
    }

    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = 0;
    qint64 _lastCpu = 0;
    qint64 _longest = 0;
    qint64 _longestCpu = 0;
    qint64 _longestCpuAt = 0;
    qint64 _longestAt = 0;
};

void fsyncPath(const QString& path, bool directory)
{
    const int fd = ::open(QFile::encodeName(path).constData(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

class FixedPathDialog : public ClinicalFileSaveDialog {
public:
    explicit FixedPathDialog(QString path) : _path(std::move(path)) {}
    std::optional<QString> pickSavePath(const QString&, const QString&, FileType, const QStringList&,
                                        const QByteArray*) override
    {
        return _path;
    }

private:
    QString _path;
};

// The export's bytes made the plain way: every patient's map, the sorted union of their keys,
// each page's guarded cells joined by row().
CsvExportEncoding::Record plainExport(PatientRecordReader& reader, const std::shared_ptr<Database>& db)
{
    QSet<QString> keys;
    reader.streamAllPatients([&](const QList<JsonObject>& page) {
        for (const JsonObject& p : page)
            for (const auto& member : p)
                keys.insert(member.first);
        return true;
    }, db);
    QStringList columns(keys.cbegin(), keys.cend());
    std::sort(columns.begin(), columns.end());
    QList<JsonValue> header;
    for (const QString& column : columns)
        header.append(CsvExportEncoding::csvExportSafeCell(column));
    QString text = PatientCsvExport::row(header);
    CooperativePacer pacer([] { return std::int64_t(0); }, [] {});
    reader.streamAllPatients([&](const QList<JsonObject>& page) {
        CsvExportEncoding::appendPatientCsvPage(page, columns, [&](const QList<JsonValue>& cells) {
            text += QLatin1StringView("\r\n");
            text += PatientCsvExport::row(cells);
        }, pacer);
        return true;
    }, db);
    return CsvExportEncoding::prepareCsvExport({text});
}

void ExportBesideShell(benchmark::State& state)
{
    bench_clinic::Clinic& c = bench_clinic::clinic();
    const QString dbPath = c.dir.filePath(QStringLiteral("clinic_local.db"));
    const QString exportPath = c.dir.filePath(QStringLiteral("export.csv"));
    const QString shellPath = c.dir.filePath(QStringLiteral("shell.txt"));
    auto reader = std::make_shared<PatientRecordReader>(
        [&c] { return c.db; }, std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {}));

    // The directory with the prompt and the dialog answered at once; the save writes where the
    // dialog would have put it. The moment the text is ready (the prompt) splits the timing.
    std::atomic<qint64> builtAtNs{0};
    QElapsedTimer sinceStart;
    AdminDashboardScreen::Options options;
    options.env.readDirectory = [reader](const QString& q) { return reader->getPatientDirectory(q); };
    options.env.streamAllPatients = [reader, &c](const std::function<bool(const PatientMemberPage&)>& onPage) {
        reader->streamAllPatientMembers(onPage, c.db);
    };
    options.env.binding = [] { return PatientDirectoryEnvironment::Binding{1, 1}; };
    options.env.rebinding = [] { return false; };
    options.env.authorizeExport = [&](const QByteArray& digest) {
        builtAtNs = sinceStart.nsecsElapsed();
        PrivilegedActionGrant grant;
        grant.digest = digest;
        return grant;
    };
    options.env.consumeExport = [](const PrivilegedActionGrant&, const QByteArray&) {};
    // The program's own atomic save, its dialog answering the export's path at once.
    ClinicalFileSave::setDialog(std::make_shared<FixedPathDialog>(exportPath));
    options.env.saveViaPath = [](const QString& title, const QString& name, const ClinicalFileSave::Writer& writer,
                                 const QStringList& extensions, const ClinicalFileSave::IsCurrent& isCurrent) {
        return ClinicalFileSave::viaPath(title, name, writer, extensions, isCurrent);
    };
    AdminDashboardScreen screen(std::move(options));
    screen.resize(1280, 720);
    screen.show();
    {
        QEventLoop loop;
        QObject::connect(&screen, &AdminDashboardScreen::loadFinished, &loop, &QEventLoop::quit);
        if (screen.loadInFlight())
            loop.exec();
    }
    LoopGapWatch watch;
    {
        // The first paint and the fonts settle before the idle floor is taken.
        QEventLoop settle;
        QTimer::singleShot(500, &settle, &QEventLoop::quit);
        settle.exec();
        watch.start();
        QEventLoop idle;
        QTimer::singleShot(1000, &idle, &QEventLoop::quit);
        idle.exec();
    }
    const double idleGapMs = watch.stop();
    const double idleCpuMs = watch.longestCpuMs();

    // The stored columns the export writes (computed ones such as "age" have no column).
    QSet<QString> stored;
    for (const SqlRow& row : c.db->query(QStringLiteral("PRAGMA table_info(patients)")))
        stored.insert(row.value(QStringLiteral("name")).toText());
    std::vector<double> ours, built, shell, shellUnsynced, ratios, ratiosUnsynced, gaps, cpuGaps;
    qint64 bytes = 0;
    QString select;
    const QString before = loadavg();
    for (auto _ : state) {
        // A: the export.
        QString message;
        watch.start();
        sinceStart.start();
        const auto t0 = Steady::now();
        {
            QEventLoop loop;
            QObject::connect(&screen, &AdminDashboardScreen::exportFinished, &loop, [&](const QString& m) {
                message = m;
                loop.quit();
            });
            screen.handleMoreAction(AdminDashboardScreen::DirectoryAction::exportCsv);
            loop.exec();
        }
        const double a = seconds(t0, Steady::now());
        gaps.push_back(watch.stop());
        cpuGaps.push_back(watch.longestCpuMs());
        std::printf("  run: export %.3f s (text ready at %.3f s); longest UI event-loop gap %.1f ms ending at %.1f ms, "
                    "longest UI-thread work %.2f ms ending at %.1f ms\n",
                    a, double(builtAtNs.load()) / 1e9, gaps.back(), watch.longestAtMs(), watch.longestCpuMs(),
                    watch.longestCpuAtMs());
        if (!message.startsWith(QStringLiteral("CSV saved successfully"))) {
            state.SkipWithError(qPrintable(message));
            break;
        }
        built.push_back(double(builtAtNs.load()) / 1e9);
        bytes = QFileInfo(exportPath).size();
        if (ours.empty()) {
            QFile f(exportPath);
            f.open(QIODevice::ReadOnly);
            const QByteArray written = f.readAll();
            const CsvExportEncoding::Record plain = plainExport(*reader, c.db);
            std::printf("  the file (%lld bytes, SHA-256 %s) %s the plain way's\n", qint64(written.size()),
                        CryptoPrimitives::sha256(written).toHex().constData(),
                        written == plain.bytes ? "is byte for byte" : "DIFFERS FROM");
            if (written != plain.bytes) {
                state.SkipWithError("the export's bytes differ from the plain way's");
                break;
            }
        }
        if (select.isEmpty()) {
            QFile f(exportPath);
            f.open(QIODevice::ReadOnly);
            const QByteArray header = f.readLine().mid(3).trimmed();
            QStringList columns;
            for (const QByteArray& column : header.split(','))
                if (stored.contains(QString::fromUtf8(column)))
                    columns << QString::fromUtf8(column);
            select = QStringLiteral("SELECT ") + columns.join(u',')
                     + QStringLiteral(" FROM patients WHERE deleted_at IS NULL ORDER BY id;\n");
        }

        // B: halvyra-sql, the same stored columns of the same file into a file, flushed to disk as
        // the save flushes (the file, then its folder).
        QProcess sql;
        sql.setStandardOutputFile(shellPath);
        const auto t1 = Steady::now();
        sql.start(gShell, {dbPath});
        sql.waitForStarted();
        sql.write("PRAGMA key = \"x'2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99'\";\n");
        sql.write(select.toUtf8());
        sql.closeWriteChannel();
        sql.waitForFinished(-1);
        const double unsynced = seconds(t1, Steady::now());
        fsyncPath(shellPath, false);
        fsyncPath(QFileInfo(shellPath).absolutePath(), true);
        const double b = seconds(t1, Steady::now());
        if (sql.exitCode() != 0) {
            state.SkipWithError("halvyra-sql failed");
            break;
        }
        ours.push_back(a);
        shell.push_back(b);
        shellUnsynced.push_back(unsynced);
        ratios.push_back(a / b);
        ratiosUnsynced.push_back(a / unsynced);
    }
    state.counters["export_s"] = median(ours);
    state.counters["text_ready_s"] = median(built);
    state.counters["halvyra_sql_s"] = median(shell);
    state.counters["ratio"] = median(ratios);
    state.counters["halvyra_sql_unsynced_s"] = median(shellUnsynced);
    state.counters["ratio_unsynced"] = median(ratiosUnsynced);
    state.counters["ui_gap_ms"] = gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
    state.counters["idle_ui_gap_ms"] = idleGapMs;
    state.counters["ui_work_between_turns_ms"] = cpuGaps.empty() ? 0 : *std::max_element(cpuGaps.begin(), cpuGaps.end());
    state.counters["csv_MB"] = double(bytes) / (1024.0 * 1024.0);
    std::printf("export %.2f s (text ready at %.2f s), halvyra-sql %.2f s synced, %.2f s unsynced (%.1f MB of rows), "
                "ratio median %.2fx synced (each run:",
                median(ours), median(built), median(shell), median(shellUnsynced),
                double(QFileInfo(shellPath).size()) / (1024.0 * 1024.0), median(ratios));
    for (double r : ratios)
        std::printf(" %.2f", r);
    std::printf("), %.2fx unsynced (each run:", median(ratiosUnsynced));
    for (double r : ratiosUnsynced)
        std::printf(" %.2f", r);
    std::printf("); longest UI event-loop gap %.1f ms (idle floor %.1f ms), longest UI-thread work between two turns "
                "%.2f ms (idle %.2f ms); load %s -> %s\n",
                gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end()), idleGapMs,
                cpuGaps.empty() ? 0.0 : *std::max_element(cpuGaps.begin(), cpuGaps.end()), idleCpuMs, qPrintable(before),
                qPrintable(loadavg()));
}

// The text and bytes alone, built where the call is made (the worker's part of the export),
// with the longest stretch of work between two breaths of its pacer.
void BuildOnly(benchmark::State& state)
{
    bench_clinic::Clinic& c = bench_clinic::clinic();
    PatientRecordReader reader([&c] { return c.db; }, std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {}));
    double longestMs = 0;
    for (auto _ : state) {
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
            [&](const std::function<bool(const PatientMemberPage&)>& onPage) { reader.streamAllPatientMembers(onPage, c.db); },
            [] {}, pacer);
        longest = std::max(longest, micros() - lastYield);
        longestMs = std::max(longestMs, double(longest) / 1000.0);
        benchmark::DoNotOptimize(built.record.bytes.size());
    }
    state.counters["longest_work_between_breaths_ms"] = longestMs;
}

// The patient stream alone (pages read and mapped, nothing written): the part of the export
// that is the store's.
void StreamOnly(benchmark::State& state)
{
    bench_clinic::Clinic& c = bench_clinic::clinic();
    PatientRecordReader reader([&c] { return c.db; }, std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {}));
    for (auto _ : state) {
        qint64 n = 0;
        reader.streamAllPatientMembers([&n](const PatientMemberPage& page) {
            n += page.size();
            return true;
        }, c.db);
        benchmark::DoNotOptimize(n);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    gShell = qEnvironmentVariable("HALVYRA_SQL");
    if (gShell.isEmpty())
        gShell = QFileInfo(QString::fromLocal8Bit(argv[0])).absolutePath() + QStringLiteral("/../bin/halvyra-sql");
    benchmark::RegisterBenchmark("patient_csv_export/100k_beside_halvyra_sql", ExportBesideShell)
        ->Iterations(5)
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("patient_csv_export/100k_build_only", BuildOnly)->Iterations(3)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("patient_csv_export/100k_stream_only", StreamOnly)->Iterations(3)->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    bench_clinic::clinic();
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
