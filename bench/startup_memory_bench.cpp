// Memory after start: the program's composition started over a clinic that already exists (empty,
// and of 100,000 patients) up to the access gate's first painted frame, each start in a process
// of its own, beside a minimal Qt window (bench/minimal_window_bench --memory: one 1200 by 800
// window with a label, a program of its own) started the same way, the two alternated round by
// round. Each child prints its resident set (VmRSS), its
// proportional set (Pss from /proc/self/smaps_rollup, which shares the libraries' pages among
// the processes that map them) and its peak (VmHWM), at its first frame and again once the
// start-up has answered and the event loop has run a further second.
//
// Run by hand: startup_memory_bench [rounds (5)] [patients... (0 100000)]
//   children: --child-start <dir>, --child-create <dir> <patients>
//   HALVYRA_BENCH_SMAPS=1: each start also prints where its resident set lies
//
// The goal is read on the resident set: the proportional set of a start is lowered by the bench
// itself, whose parent process maps the same program file.

#include "bench_memory.h"
#include "support/local_db_test_features.h"
#include "support/test_file_secure_storage.h"
#include "bench_device.h"
#include "app/clinic_services.h"
#include "app/compose.h"
#include "app/halvyra_main.h"
#include "app/registry_runtime_wiring.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/media/clinical_media_store.h"
#include "services/security/device_crypto_unavailable.h"
#include "services/security/device_key_gateway.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace {

// A device folder the children share: its keyring is a file (TestFileSecureStorage), so the
// clinic made by one child opens in the next.
struct Device {
    QString dir;
    std::shared_ptr<TestFileSecureStorage> secure;
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    std::shared_ptr<Preferences> prefs;

    explicit Device(const QString& path)
        : dir(path),
          secure(std::make_shared<TestFileSecureStorage>(path + QStringLiteral("/keys.ini"))),
          prefs(std::make_shared<Preferences>(path + QStringLiteral("/prefs.ini")))
    {
    }

    LocalDbTestFeatures dbFeatures;

    LocalDbService::Dependencies dependencies() { return bench_device::dependenciesIn(dir, secure, prefs, factory); }
    std::unique_ptr<LocalDbService> service()
    {
        return std::make_unique<LocalDbService>(dependencies(), dbFeatures.features());
    }
};

// Rss summed per mapped file and access ("<path> r-xp"; anonymous mappings "[anon] rw-p"), kB.
std::map<QByteArray, long> rssByMapping()
{
    std::map<QByteArray, long> byName;
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return byName;
    QByteArray current;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        if (line.startsWith("Rss:")) {
            byName[current] += line.mid(4).trimmed().split(' ').first().toLong();
            continue;
        }
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 5 && fields[0].contains('-') && !line.contains(':' + QByteArray(" ")))
            current = (fields.size() >= 6 ? fields[5] : QByteArrayLiteral("[anon]")) + ' ' + fields[1];
    }
    return byName;
}

// The resident pages of the program's own file (its code, read-only data and resources), kB.
long imageRssKb()
{
    const QByteArray self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath().toLocal8Bit() + ' ';
    long kb = 0;
    for (const auto& [name, rss] : rssByMapping())
        if (name.startsWith(self))
            kb += rss;
    return kb;
}

// With HALVYRA_BENCH_SMAPS set, the process's threads and where its resident set lies (the
// largest mappings first), to standard error.
void printRssByMapping(const char* when)
{
    if (qEnvironmentVariableIsEmpty("HALVYRA_BENCH_SMAPS"))
        return;
    QStringList threads;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly))
            threads << QString::fromUtf8(comm.readAll().trimmed());
    }
    std::fprintf(stderr, "threads: %s\n", qPrintable(threads.join(QStringLiteral(", "))));
    std::vector<std::pair<long, QByteArray>> sorted;
    for (const auto& [name, kb] : rssByMapping())
        sorted.emplace_back(kb, name);
    std::sort(sorted.rbegin(), sorted.rend());
    std::fprintf(stderr, "resident set by mapping (%s), kB:\n", when);
    for (std::size_t i = 0; i < sorted.size() && i < 25; ++i)
        std::fprintf(stderr, "  %8ld %s\n", sorted[i].first, sorted[i].second.constData());
}

void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// One start of the program's composition; prints "frame <rss pss hwm>" and "settled <...>".
int childStart(const QString& dir, bool report)
{
    Device device(dir);
    std::shared_ptr<LocalDbService> service;
    RegistryRuntimeHolders holders;
    int rc = 1;
    {
        QMainWindow window;
        const Platform platform = bench_device::programPlatform(&window, device.dependencies(), device.secure, &holders);
        auto* main = new HalvyraMain(&window, {});
        QEventLoop loop;
        bool painted = false;
        bool answered = false;
        QByteArray frame;
        QObject::connect(main, &HalvyraMain::gatePainted, &loop, [&] {
            if (!painted)
                frame = bench_memory::memoryLine();
            painted = true;
            if (answered)
                loop.quit();
        });
        QObject::connect(main, &HalvyraMain::finished, &loop, [&](AppStartupDisposition) {
            answered = true;
            if (painted)
                loop.quit();
        });
        QTimer::singleShot(60'000, &loop, &QEventLoop::quit);
        main->showSplash();
        std::unique_ptr<ClinicServices> services = compose(platform);
        service = services->sharedDatabase();
        main->start(std::move(services));
        window.show();
        loop.exec();
        if (painted) {
            settle(1000);
            if (report) {
                std::printf("frame %s\nsettled %s\nimage %ld\n", frame.constData(),
                            bench_memory::memoryLine().constData(), imageRssKb());
                printRssByMapping("start");
            }
            rc = 0;
        }
    }
    ClinicalMediaStore::bind(nullptr);
    if (service && service->database())
        service->database()->close();
    std::fflush(stdout);
    return rc;
}

int childCreate(const QString& dir, int patients)
{
    if (childStart(dir, false) != 0)  // the key minted, the file created
        return 1;
    {
        Device device(dir);
        auto service = device.service();
        service->init();
        for (int base = 0; base < patients; base += 5000)
            service->database()->transaction([&](Database& tx) {
                for (int i = base; i < std::min(patients, base + 5000); ++i)
                    tx.execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name, mobile_number, "
                                              "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)"),
                               {QStringLiteral("P%1").arg(i + 1), QStringLiteral("Patient %1 Sharma").arg(i),
                                QStringLiteral("91%1").arg(9000000000LL + i),
                                QStringLiteral("2026-01-01T00:00:00.000Z")});
            });
        ClinicalMediaStore::bind(nullptr);
        service->database()->close();
    }
    return childStart(dir, false);  // the open's one-time steps after the rows arrived
}

struct Sample {
    long rss = -1, pss = -1, hwm = -1;
};
struct Reading {
    Sample frame, settled;
    long image = 0;  // of the settled resident set, the program file's own pages
};

std::optional<Reading> runChild(const QStringList& args, const QString& program = QString())
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program.isEmpty() ? QCoreApplication::applicationFilePath() : program, args);
    if (!p.waitForFinished(300'000) || p.exitCode() != 0)
        return std::nullopt;
    Reading r;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() == 2 && parts[0] == "image")
            r.image = parts[1].toLong();
        if (parts.size() != 4)
            continue;
        Sample s{parts[1].toLong(), parts[2].toLong(), parts[3].toLong()};
        (parts[0] == "frame" ? r.frame : r.settled) = s;
    }
    return r;
}

double load()
{
    double l = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &l) != 1)
            l = -1;
        std::fclose(f);
    }
    return l;
}

double medianOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int parent(int rounds, const std::vector<int>& sizes)
{
    QTemporaryDir root;
    std::map<int, QString> dirs;
    for (int n : sizes) {
        const QString dir = root.path() + QStringLiteral("/clinic-%1").arg(n);
        QDir().mkpath(dir);
        if (runChild({QStringLiteral("--child-create"), dir, QString::number(n)}) == std::nullopt) {
            std::fprintf(stderr, "could not make the clinic of %d patients\n", n);
            return 1;
        }
        dirs[n] = dir;
    }
    std::printf("MiB; rss = resident set, pss = proportional set, hwm = peak; load = 1-minute average\n");
    // Per measure: minimal window, then each clinic; at the frame and settled.
    std::map<QString, std::vector<double>> figures;
    for (int round = 0; round < rounds; ++round) {
        const double before = load();
        auto minimal = runChild({QStringLiteral("--memory")},
                                QCoreApplication::applicationDirPath() + QStringLiteral("/minimal_window_bench"));
        std::map<int, std::optional<Reading>> starts;
        for (int n : sizes)
            starts[n] = runChild({QStringLiteral("--child-start"), dirs[n]});
        if (!minimal) {
            std::fprintf(stderr, "the minimal window did not paint\n");
            return 1;
        }
        std::printf("round %d (load %.1f): minimal rss %.1f pss %.1f", round + 1, before, minimal->settled.rss / 1024.0,
                    minimal->settled.pss / 1024.0);
        figures[QStringLiteral("min.rss")].push_back(minimal->settled.rss);
        figures[QStringLiteral("min.pss")].push_back(minimal->settled.pss);
        for (int n : sizes) {
            const auto& r = starts[n];
            if (!r) {
                std::fprintf(stderr, "\nthe start over %d patients did not reach the gate\n", n);
                return 1;
            }
            std::printf(" | %d: frame rss %.1f, settled rss %.1f pss %.1f hwm %.1f, of it the program file %.1f "
                        "(rss %.2fx; less the program file %.2fx)",
                        n, r->frame.rss / 1024.0, r->settled.rss / 1024.0, r->settled.pss / 1024.0,
                        r->settled.hwm / 1024.0, r->image / 1024.0, double(r->settled.rss) / minimal->settled.rss,
                        double(r->settled.rss - r->image) / minimal->settled.rss);
            const QString k = QString::number(n);
            figures[k + QStringLiteral(".frame.rss")].push_back(r->frame.rss);
            figures[k + QStringLiteral(".rss")].push_back(r->settled.rss);
            figures[k + QStringLiteral(".pss")].push_back(r->settled.pss);
            figures[k + QStringLiteral(".hwm")].push_back(r->settled.hwm);
            figures[k + QStringLiteral(".image")].push_back(r->image);
            figures[k + QStringLiteral(".rss.ratio")].push_back(double(r->settled.rss) / minimal->settled.rss);
            figures[k + QStringLiteral(".floor.ratio")].push_back(double(r->settled.rss - r->image) / minimal->settled.rss);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    const auto med = [&](const QString& k) { return medianOf(figures[k]); };
    std::printf("median of %d (load %.1f at the end): minimal window rss %.1f pss %.1f MiB\n", rounds, load(),
                med(QStringLiteral("min.rss")) / 1024.0, med(QStringLiteral("min.pss")) / 1024.0);
    for (int n : sizes) {
        const QString k = QString::number(n);
        std::printf("  %6d patients: frame rss %.1f; settled rss %.1f pss %.1f hwm %.1f MiB, of it the program file "
                    "%.1f MiB; settled rss / minimal %.2fx (goal <= 2x), less the program file's own pages %.2fx\n",
                    n, med(k + QStringLiteral(".frame.rss")) / 1024.0, med(k + QStringLiteral(".rss")) / 1024.0,
                    med(k + QStringLiteral(".pss")) / 1024.0, med(k + QStringLiteral(".hwm")) / 1024.0,
                    med(k + QStringLiteral(".image")) / 1024.0, med(k + QStringLiteral(".rss.ratio")),
                    med(k + QStringLiteral(".floor.ratio")));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const QStringList args = [&] {
        QStringList out;
        for (int i = 1; i < argc; ++i)
            out << QString::fromLocal8Bit(argv[i]);
        return out;
    }();
    const bool child = !args.isEmpty() && args.first().startsWith(QStringLiteral("--child-"));
    if (!child) {
        QCoreApplication app(argc, argv);
        int rounds = args.isEmpty() ? 5 : args.first().toInt();
        std::vector<int> sizes;
        for (int i = 1; i < args.size(); ++i)
            sizes.push_back(args[i].toInt());
        if (sizes.empty())
            sizes = {0, 100'000};
        return parent(std::max(1, rounds), sizes);
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (args.first() == QStringLiteral("--child-start") && args.size() == 2)
        return childStart(args[1], true);
    if (args.first() == QStringLiteral("--child-create") && args.size() == 3)
        return childCreate(args[1], args[2].toInt());
    return 2;
}
