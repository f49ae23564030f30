// Registering patients on a clinic of 100,000 (the encrypted clinic file opened through
// LocalDbService): registrations per second through PatientRecords::createPatient (chart number
// minted, row, sync event, outbox row and both search projections in one transaction) on the
// clinic once its one-time sync set-up has finished, beside a bare INSERT of the same row in a
// transaction of its own on the same file; then the same registration while the sync set-up of
// the 100,000 patients runs (the clinic as an upgrade or an import leaves it: rows without sync
// state), one every 20 ms, by the set-up's phase (before local writes are let in, while records
// are staged, while state is seeded), beside a bare commit of a row of the same size into a
// plain SQLite file next to the clinic every 20 ms meanwhile (the disk's floor), with the
// set-up's own time; then the directory page
// (PatientRecordReader::getPatientDirectory, empty and with a name) and a keyset page of the
// stream, beside a bare indexed read of the same page, in the same run.
//
// Run by hand: patient_registration_bench [registrations=2000] [patients=100000]; with
// HALVYRA_BENCH_JOURNAL=wal the clinic file is switched to WAL before the clinic is written.

#include "bench_clinic.h"
#include "bench_sql_profile.h"
#include "bench_device.h"

#include <cstdlib>

#include "services/clinical_search/clinical_search.h"
#include "services/compression_engine.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/local_db/sync_bootstrap_lifecycle.h"
#include "services/local_db/local_db_schema.h"
#include "services/patients/patient_records.h"
#include "services/sync_bootstrap/sqlite_sync_state_bootstrapper.h"
#include "storage/database.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace {

using Steady = std::chrono::steady_clock;

double ms(Steady::time_point since) { return std::chrono::duration<double, std::milli>(Steady::now() - since).count(); }

struct Stats {
    double median = 0;
    double p95 = 0;
    double total = 0;
    double max = 0;
};

Stats statsOf(std::vector<double> each)
{
    Stats s;
    if (each.empty())
        return s;
    for (double v : each)
        s.total += v;
    std::sort(each.begin(), each.end());
    s.median = each[each.size() / 2];
    s.p95 = each[std::min(each.size() - 1, size_t(double(each.size()) * 0.95))];
    s.max = each.back();
    return s;
}

Stats timed(int runs, const std::function<void(int)>& body)
{
    std::vector<double> each;
    each.reserve(size_t(runs));
    for (int i = 0; i < runs; ++i) {
        const auto start = Steady::now();
        body(i);
        each.push_back(ms(start));
    }
    return statsOf(std::move(each));
}

// The machine's load (1, 5 and 15 minutes) as the figure beside it was taken.
std::string loadNow()
{
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    double a = 0, b = 0, c = 0;
    if (!f || std::fscanf(f, "%lf %lf %lf", &a, &b, &c) != 3)
        a = b = c = -1;
    if (f)
        std::fclose(f);
    char text[64];
    std::snprintf(text, sizeof text, "load %.1f %.1f %.1f", a, b, c);
    return text;
}

void printRate(const char* name, int n, const Stats& s)
{
    std::printf("  %-52s %9.0f /s   median %7.3f ms   p95 %7.3f ms   max %8.3f ms   %s\n", name, n / (s.total / 1000.0),
                s.median, s.p95, s.max, loadNow().c_str());
}

// "wchar:" (bytes handed to write calls) or "write_bytes:" (bytes dirtied for the storage) of
// /proc/self/io or /proc/thread-self/io, or -1.
long long ioCounter(const char* file, const char* field)
{
    QFile f(QString::fromLatin1(file));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().toLongLong();
    return -1;
}

struct IoCounters {
    long long wchar = 0, writeBytes = 0;
    static IoCounters of(const char* file) { return {ioCounter(file, "wchar:"), ioCounter(file, "write_bytes:")}; }
};

// The disk's own floor while the set-up runs: a row of a registration's size committed every
// 20 ms into a plain SQLite file beside the clinic, in the clinic's journal mode with
// synchronous FULL, on a thread of its own (the same cores).
class BareCommits {
public:
    BareCommits(const QString& clinicPath, bool wal)
    {
        _path = (QFileInfo(clinicPath).absolutePath() + QStringLiteral("/bare-commit-floor.db")).toUtf8();
        QFile::remove(QString::fromUtf8(_path));
        if (sqlite3_open_v2(_path.constData(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            std::abort();
        run(wal ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE");
        run("PRAGMA synchronous = FULL");
        run("CREATE TABLE rows (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
        _thread = std::thread([this] {
            const std::string body(600, 'x');
            while (!_stop.load()) {
                const auto start = Steady::now();
                run("BEGIN");
                run(("INSERT INTO rows (body) VALUES ('" + body + "')").c_str());
                run("COMMIT");
                _each.push_back(ms(start));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            _written = IoCounters::of("/proc/thread-self/io");
        });
    }
    ~BareCommits()
    {
        stop();
        sqlite3_close(_db);
        for (const char* suffix : {"", "-journal", "-wal", "-shm"})
            QFile::remove(QString::fromUtf8(_path) + QString::fromLatin1(suffix));
    }
    std::vector<double> stop()
    {
        _stop = true;
        if (_thread.joinable())
            _thread.join();
        return _each;
    }
    // What this thread wrote (counted at its end, after stop()).
    IoCounters written() const { return _written; }

private:
    void run(const char* sql) { sqlite3_exec(_db, sql, nullptr, nullptr, nullptr); }

    QByteArray _path;
    sqlite3* _db = nullptr;
    std::atomic<bool> _stop{false};
    std::thread _thread;
    std::vector<double> _each;
    IoCounters _written;
};

void printWaits(const char* name, size_t n, const Stats& s)
{
    std::printf("  %-52s %9zu      median %7.3f ms   p95 %7.3f ms   max %8.3f ms   %s\n", name, n, s.median, s.p95, s.max,
                loadNow().c_str());
}

void printPage(const char* name, const Stats& s, qsizetype rows)
{
    std::printf("  %-52s median %7.3f ms   p95 %7.3f ms   (%lld rows)   %s\n", name, s.median, s.p95,
                static_cast<long long>(rows), loadNow().c_str());
}

QString mobile10(std::mt19937& r)
{
    QString s = QChar(u'6' + char16_t(r() % 4));
    for (int i = 0; i < 9; ++i)
        s += QChar(u'0' + char16_t(r() % 10));
    return s;
}

const QString kInsert = QStringLiteral(
    "INSERT INTO patients (patient_number, patient_name, mobile_number, gender, address, locality, city, pincode, age, "
    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");

QList<SqlValue> rawRow(std::mt19937& r, const QString& number)
{
    using namespace bench_clinic;
    return {number,
            QString::fromUtf8(pick(r, kFirstNames)) + QLatin1Char(' ') + QString::fromUtf8(pick(r, kSurnames)),
            mobile10(r),
            r() % 2 ? "F" : "M",
            CompressionEngine::compressText(QStringLiteral("%1, %2 Road").arg(r() % 400 + 1).arg(QString::fromUtf8(pick(r, kLocalities)))),
            QString::fromUtf8(pick(r, kLocalities)),
            QString::fromUtf8(pick(r, kCities)),
            QString::number(400000 + r() % 200000),
            int(r() % 90 + 1),
            QStringLiteral("2024-03-01T10:00:00.000Z"),
            QStringLiteral("2024-03-01T10:00:00.000Z")};
}

// A plaintext SQLite file starts with its format string; an encrypted one does not.
bool encrypted(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) && !f.read(16).startsWith("SQLite format 3");
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is measured
    const int registrations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    const int reads = 200;
    const int clinicSize = argc > 2 ? std::max(1000, std::atoi(argv[2]) / 1000 * 1000) : bench_clinic::kPatients;

    bench_device::Device device;
    auto service = device.service();
    service->init();
    service->saveSetting(QStringLiteral("local_data_tenant_namespace"), QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40"));
    service->saveSetting(QStringLiteral("device_id"), QStringLiteral("dev-bench-a1"));
    std::shared_ptr<Database> db = service->database();
    PatientRecords& patients = service->patients();
    // HALVYRA_BENCH_JOURNAL=wal: the clinic file in WAL instead of the mode the open leaves, to
    // weigh the commit's syncs (synchronous as the open leaves it).
    if (qEnvironmentVariable("HALVYRA_BENCH_JOURNAL") == QLatin1String("wal"))
        db->queryValue(QStringLiteral("PRAGMA journal_mode = WAL"));
    std::printf("journal mode %s, synchronous %lld\n", qPrintable(db->queryValue(QStringLiteral("PRAGMA journal_mode")).toText()),
                static_cast<long long>(db->queryValue(QStringLiteral("PRAGMA synchronous")).toInteger()));

    // The clinic: 100,000 rows written directly, then both search projections built as the open
    // builds them.
    std::mt19937 r(20240601);
    auto start = Steady::now();
    for (int base = 0; base < clinicSize; base += 1000)
        db->transaction([&](Database& tx) {
            for (int i = base; i < base + 1000; ++i)
                tx.execute(kInsert, rawRow(r, QStringLiteral("P%1").arg(i + 1)));
        });
    db->execute(QStringLiteral("INSERT INTO patients_search (rowid, patient_name, mobile_number) "
                               "SELECT id, patient_name, mobile_number FROM patients"));
    ClinicalSearch::invalidateProjection(*db);
    LocalDbSchema::ensureClinicalSearchIndex(*db);
    std::printf("clinic of %lld patients written and indexed in %.1f s (encrypted: %s)\n",
                static_cast<long long>(patients.reader().getPatientCount()), ms(start) / 1000.0,
                encrypted(db->path()) ? "yes" : "NO");

    const auto registerOne = [&] {
        using namespace bench_clinic;
        patients.createPatient({{QStringLiteral("patient_name"),
                                 QString::fromUtf8(pick(r, kFirstNames)) + QLatin1Char(' ') + QString::fromUtf8(pick(r, kSurnames))},
                                {QStringLiteral("mobile_number"), mobile10(r)},
                                {QStringLiteral("gender"), r() % 2 ? QStringLiteral("Female") : QStringLiteral("Male")},
                                {QStringLiteral("address"), QStringLiteral("%1, MG Road").arg(r() % 400 + 1)},
                                {QStringLiteral("city"), QString::fromUtf8(pick(r, kCities))},
                                {QStringLiteral("pincode"), QStringLiteral("411001")},
                                {QStringLiteral("age"), int(r() % 90 + 1)}});
    };

    // The one-time sync set-up over the 100,000 rows, started by the first write as at a clinic,
    // with registrations arriving every 20 ms while it runs.
    std::printf("registration while the sync set-up of %d patients runs, one every 20 ms\n", clinicSize);
    const bool profiling = std::getenv("HALVYRA_BENCH_SQL_PROFILE") != nullptr;
    bench_sql_profile::Profile setupProfile;
    if (profiling)
        setupProfile.start(*db);
    BareCommits bareCommits(db->path(), qEnvironmentVariable("HALVYRA_BENCH_JOURNAL") == QLatin1String("wal"));
    const IoCounters ioBefore = IoCounters::of("/proc/self/io");
    start = Steady::now();
    // Each registration by the set-up's phase when it was queued: before local writes were let
    // in (the first one starts the set-up), while the records were staged, while state was seeded.
    enum Phase { beforeWrites, staging, seeding };
    const char* const phaseNames[] = {"before writes were let in", "staging", "seeding"};
    std::vector<double> byPhase[3];
    struct Wait {
        double at;  // ms after the set-up began
        double took;
        Phase phase;
    };
    std::vector<Wait> waits;
    double admittedAt = -1, stagedAt = -1;
    IoCounters ioAdmitted = ioBefore, ioStaged = ioBefore;
    std::shared_ptr<const SyncBootstrapLifecycle> lifecycle;
    const auto phaseNow = [&] {
        if (!lifecycle || lifecycle->preflight().wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return beforeWrites;
        const auto sqlite = std::dynamic_pointer_cast<SqliteSyncStateBootstrapper>(lifecycle->bootstrapper());
        return !sqlite || sqlite->preflightEnded() ? seeding : staging;
    };
    for (;;) {
        const Phase phase = phaseNow();
        if (phase != beforeWrites && admittedAt < 0) {
            admittedAt = ms(start);
            ioAdmitted = IoCounters::of("/proc/self/io");
        }
        if (phase == seeding && stagedAt < 0) {
            stagedAt = ms(start);
            ioStaged = IoCounters::of("/proc/self/io");
        }
        const auto one = Steady::now();
        registerOne();
        byPhase[phase].push_back(ms(one));
        waits.push_back({std::chrono::duration<double, std::milli>(one - start).count(), ms(one), phase});
        if (!lifecycle)
            lifecycle = service->syncLifecycle().current();
        if (!lifecycle || lifecycle->completion().wait_for(std::chrono::milliseconds(20)) == std::future_status::ready)
            break;
    }
    const double setup = ms(start);
    if (profiling)
        setupProfile.stop(*db);
    printWaits("registrations queued before writes were let in", byPhase[beforeWrites].size(), statsOf(byPhase[beforeWrites]));
    printWaits("registrations queued while records were staged", byPhase[staging].size(), statsOf(byPhase[staging]));
    printWaits("registrations queued while state was seeded", byPhase[seeding].size(), statsOf(byPhase[seeding]));
    std::vector<double> during = byPhase[staging];
    during.insert(during.end(), byPhase[seeding].begin(), byPhase[seeding].end());
    during.insert(during.end(), byPhase[beforeWrites].begin(), byPhase[beforeWrites].end());
    printWaits("every registration queued during the set-up", during.size(), statsOf(during));
    const std::vector<double> floorCommits = bareCommits.stop();
    printWaits("the floor: a bare commit beside the clinic meanwhile", floorCommits.size(), statsOf(floorCommits));
    std::printf("  the first registration (it starts the set-up): %.1f ms\n", waits.empty() ? 0.0 : waits.front().took);
    std::printf("  local writes let in after %.1f s; staging seen done after %.1f s\n", admittedAt / 1000.0, stagedAt / 1000.0);
    std::sort(waits.begin(), waits.end(), [](const Wait& a, const Wait& b) { return a.took > b.took; });
    for (size_t i = 0; i < std::min<size_t>(5, waits.size()); ++i)
        std::printf("  slow registration: %9.3f ms, queued %.3f s into the set-up (%s)\n", waits[i].took, waits[i].at / 1000.0,
                    phaseNames[waits[i].phase]);
    if (profiling) {
        std::printf("  the set-up's statements by their longest single run\n");
        setupProfile.printLongest(12);
        std::printf("  the set-up's costliest statements (per registration queued)\n");
        setupProfile.print(12, qint64(std::max<size_t>(1, waits.size())));
    }
    const IoCounters ioAfter = IoCounters::of("/proc/self/io");
    std::printf("  sync set-up: %.1f s; entity states %lld, outbox rows %lld\n", setup / 1000.0,
                static_cast<long long>(db->queryValue(QStringLiteral("SELECT COUNT(*) FROM sync_entity_state")).toInteger()),
                static_cast<long long>(db->queryValue(QStringLiteral("SELECT COUNT(*) FROM drive_outbox")).toInteger()));
    {
        // The set-up's writes (its registrations' included, the floor's thread's taken out)
        // beside the size of the clinic file it leaves.
        const IoCounters floorIo = bareCommits.written();
        const double written = double(ioAfter.wchar - ioBefore.wchar - floorIo.wchar);
        const double dirtied = double(ioAfter.writeBytes - ioBefore.writeBytes - floorIo.writeBytes);
        const double size = double(QFileInfo(db->path()).size());
        std::printf("  sync set-up writes by phase (the floor's thread included): before writes were let in %.1f MB, "
                    "staging %.1f MB, seeding and completion %.1f MB\n",
                    double(ioAdmitted.wchar - ioBefore.wchar) / 1e6, double(ioStaged.wchar - ioAdmitted.wchar) / 1e6,
                    double(ioAfter.wchar - ioStaged.wchar) / 1e6);
        std::printf("  sync set-up writes: %.1f MB written (%.2fx the database's %.1f MB; goal <= 2x), %.1f MB dirtied for the "
                    "disk (%.2fx)   %s\n",
                    written / 1e6, written / size, size / 1e6, dirtied / 1e6, dirtied / size, loadNow().c_str());
    }
    service->waitForSyncStateBootstrap();

    std::printf("writes on the set-up clinic, %d each                    rate        per write\n", registrations);
    // Warm both paths (statement caches, origin tag, first event).
    for (int i = 0; i < 20; ++i) {
        registerOne();
        db->transaction([&](Database& tx) { tx.execute(kInsert, rawRow(r, QStringLiteral("W%1").arg(i))); });
    }
    // The two in turn, one of each per round, so that a drift of the machine's load meets both.
    std::vector<double> bareEach, registeredEach;
    for (int i = 0; i < registrations; ++i) {
        auto at = Steady::now();
        db->transaction([&](Database& tx) { tx.execute(kInsert, rawRow(r, QStringLiteral("B%1").arg(i))); });
        bareEach.push_back(ms(at));
        at = Steady::now();
        registerOne();
        registeredEach.push_back(ms(at));
    }
    const Stats bare = statsOf(bareEach);
    const Stats registered = statsOf(registeredEach);
    printRate("bare INSERT, one transaction each", registrations, bare);
    printRate("registration (number, row, event, outbox, search)", registrations, registered);
    std::printf("  registration / bare INSERT, alternated: median %.2fx, p95 %.2fx (target <= 2.0x)\n",
                registered.median / bare.median, registered.p95 / bare.p95);
    if (std::getenv("HALVYRA_BENCH_SQL_PROFILE")) {
        // Where a registration's SQL time goes, statement by statement.
        bench_sql_profile::Profile profile;
        profile.start(*db);
        const int profiled = std::min(registrations, 100);
        for (int i = 0; i < profiled; ++i)
            registerOne();
        profile.stop(*db);
        std::printf("  the costliest statements of %d registrations\n", profiled);
        profile.print(10, profiled);
    }
    std::printf("  entity states %lld, outbox rows %lld, patients %lld\n",
                static_cast<long long>(db->queryValue(QStringLiteral("SELECT COUNT(*) FROM sync_entity_state")).toInteger()),
                static_cast<long long>(db->queryValue(QStringLiteral("SELECT COUNT(*) FROM drive_outbox")).toInteger()),
                static_cast<long long>(patients.reader().getPatientCount()));

    std::printf("reads at %lld patients, %d each\n", static_cast<long long>(patients.reader().getPatientCount()), reads);
    qsizetype rows = 0;
    Stats s = timed(reads, [&](int) {
        rows = db->query(QStringLiteral("SELECT id, patient_number, patient_name, mobile_number, city FROM patients "
                                        "WHERE deleted_at IS NULL ORDER BY patient_name ASC LIMIT 100"))
                   .size();
    });
    printPage("bare indexed read, first 100 by name", s, rows);
    s = timed(reads, [&](int) { rows = patients.reader().getPatientDirectory(QString()).size(); });
    printPage("directory page, no query", s, rows);
    s = timed(reads, [&](int) {
        rows = db->query(QStringLiteral("SELECT p.id, p.patient_number, p.patient_name FROM patients_search s JOIN patients p "
                                        "ON p.id = s.rowid WHERE patients_search MATCH ? AND p.deleted_at IS NULL LIMIT 50"),
                         {QStringLiteral("sharma*")})
                   .size();
    });
    printPage("bare full-text read, \"sharma\"", s, rows);
    s = timed(reads, [&](int) { rows = patients.reader().getPatientDirectory(QStringLiteral("sharma")).size(); });
    printPage("directory page, \"sharma\"", s, rows);
    s = timed(reads, [&](int i) {
        rows = db->query(QStringLiteral("SELECT * FROM patients WHERE UPPER(TRIM(patient_number)) = ? AND deleted_at IS NULL"),
                         {QStringLiteral("P%1").arg(1 + (i * 4999) % clinicSize)})
                   .size();
    });
    printPage("bare read of one patient by chart number", s, rows);
    s = timed(reads, [&](int i) {
        rows = patients.reader().getPatient(QStringLiteral("P%1").arg(1 + (i * 4999) % clinicSize)) ? 1 : 0;
    });
    printPage("getPatient by chart number", s, rows);
    s = timed(reads / 10, [&](int) {
        int pages = 0;
        patients.reader().streamAllPatients([&](const QList<JsonObject>& page) {
            rows = page.size();
            return ++pages < 20;
        });
    });
    printPage("stream, 20 pages of 500 (per 20 pages)", s, rows);
    service->database()->close();
    return 0;
}
