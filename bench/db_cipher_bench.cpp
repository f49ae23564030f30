// Plain SQLite against the page-encryption layer, measured in the same run, with the ratios
// printed at the end. Targets: inserts and warm point reads at most 1.3x, a cold full scan at
// most 1.6x. Key derivation (256,000 PBKDF2-SHA512 rounds) is paid once per open and is
// measured apart; the encrypted runs open with a raw key.
//
// The two sides run in turn, plain then encrypted, five pairs of each case, and each ratio
// printed is the median of the five pairs' own ratios: a drift of the machine's load moves
// both runs of a pair alike instead of all of one side. The cold scan is measured twice: in
// this process, where it runs again and again (its helper threads and the processor's caches
// are warm), and as the first scan of a fresh process, as a clinic's first search after
// starting the program meets it (this program started anew for each, sides in turn).
//
// Both sides use the same settings, in two configurations: SQLite's defaults, which the clinic
// database runs with (rollback journal, synchronous FULL: commits wait for the disk), and WAL
// with synchronous NORMAL (commits do not wait, so the cipher's CPU cost shows in full).
//
// CPU time is the process's (every thread: the read-ahead's helpers count), printed as its own
// ratio beside the wall-time one. The cached scan is the same 50 MB scan with the page cache the
// clinic database opens with (LocalDbSchema::pageCacheKiB, decrypted pages held by SQLite), which
// holds the whole table: after the first pass, neither side reads the file.

#include "storage/cipher_key_spec.h"
#include "storage/cipher_lane_dispatch.h"
#include "storage/cipher_settings.h"
#include "storage/cipher_vfs.h"
#include "storage/page_cipher.h"
#include "services/local_db/local_db_schema.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

namespace {

constexpr int kRows = 100000;
constexpr int kBatch = 1000;
constexpr int kScanRows = 50000;  // 50,000 rows of 200 to 1,800 bytes: about 50 MB of pages
constexpr const char* kRawKey = "PRAGMA key = \"x'2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99'\"";

// The folder of the databases: a temporary one, or in a first-scan child its parent's.
const char* gScratchPath = nullptr;

struct Scratch {
    QTemporaryDir temporary;
    QString path() const { return gScratchPath ? QString::fromLocal8Bit(gScratchPath) : temporary.path(); }
    QString filePath(const QString& name) const { return path() + QLatin1Char('/') + name; }
};

Scratch& scratch()
{
    static Scratch dir;
    return dir;
}

void check(int rc, sqlite3* db)
{
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw std::runtime_error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

void exec(sqlite3* db, const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db); }

bool gWal = false;

sqlite3* openDb(const std::string& path, bool encrypted)
{
    CipherVfs::registerOnce();
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                          encrypted ? CipherVfs::vfsName(4) : nullptr),
          db);
    if (encrypted) {
        exec(db, kRawKey);
        CipherVfs::applyNewFileLayouts(db);
    }
    if (gWal) {
        exec(db, "PRAGMA journal_mode = WAL");
        exec(db, "PRAGMA synchronous = NORMAL");
    }
    return db;
}

void removeDb(const std::string& path)
{
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        std::remove((path + suffix).c_str());
}

std::string value(std::mt19937& r)
{
    std::string s(100, ' ');
    for (auto& c : s)
        c = char('a' + r() % 26);
    return s;
}

void insertRows(sqlite3* db, int rows)
{
    exec(db, "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, k INTEGER NOT NULL, v TEXT NOT NULL)");
    exec(db, "CREATE INDEX IF NOT EXISTS t_k ON t(k)");
    sqlite3_stmt* ins = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO t(k, v) VALUES (?1, ?2)", -1, &ins, nullptr), db);
    std::mt19937 r(7);
    for (int i = 0; i < rows; i += kBatch) {
        exec(db, "BEGIN");
        for (int j = 0; j < kBatch; ++j) {
            const std::string v = value(r);
            sqlite3_bind_int64(ins, 1, std::int64_t(r() % 1000000007u));
            sqlite3_bind_text(ins, 2, v.data(), int(v.size()), SQLITE_TRANSIENT);
            check(sqlite3_step(ins), db);
            sqlite3_reset(ins);
        }
        exec(db, "COMMIT");
    }
    sqlite3_finalize(ins);
}

void Inserts(benchmark::State& state, bool encrypted, bool wal)
{
    gWal = wal;
    const std::string path = scratch().filePath(QString(encrypted ? "ins-enc" : "ins-plain") + (wal ? "-wal.db" : ".db")).toStdString();
    for (auto _ : state) {
        state.PauseTiming();
        removeDb(path);
        sqlite3* db = openDb(path, encrypted);
        state.ResumeTiming();
        insertRows(db, kRows);
        sqlite3_close(db);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void WarmReads(benchmark::State& state, bool encrypted, bool wal)
{
    gWal = wal;
    const std::string path = scratch().filePath(QString(encrypted ? "read-enc" : "read-plain") + (wal ? "-wal.db" : ".db")).toStdString();
    removeDb(path);
    sqlite3* db = openDb(path, encrypted);
    insertRows(db, kRows);
    exec(db, "PRAGMA cache_size = -131072");  // 128 MiB: the whole database stays in the page cache
    std::vector<std::int64_t> keys;
    {
        sqlite3_stmt* s = nullptr;
        check(sqlite3_prepare_v2(db, "SELECT k FROM t", -1, &s, nullptr), db);
        while (sqlite3_step(s) == SQLITE_ROW)
            keys.push_back(sqlite3_column_int64(s, 0));
        sqlite3_finalize(s);
    }
    std::shuffle(keys.begin(), keys.end(), std::mt19937(3));
    sqlite3_stmt* q = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?1", -1, &q, nullptr), db);
    auto readAll = [&] {
        std::size_t total = 0;
        for (std::int64_t k : keys) {
            sqlite3_bind_int64(q, 1, k);
            if (sqlite3_step(q) == SQLITE_ROW)
                total += std::size_t(sqlite3_column_bytes(q, 0));
            sqlite3_reset(q);
        }
        return total;
    };
    readAll();  // warms the cache
    for (auto _ : state)
        benchmark::DoNotOptimize(readAll());
    state.SetItemsProcessed(state.iterations() * std::int64_t(keys.size()));
    sqlite3_finalize(q);
    sqlite3_close(db);
}

std::string scanPath(bool encrypted, bool wal)
{
    return scratch().filePath(QString(encrypted ? "scan-enc" : "scan-plain") + (wal ? "-wal.db" : ".db")).toStdString();
}

// The scan's database: 50,000 rows, left open.
sqlite3* makeScanDb(bool encrypted, bool wal)
{
    gWal = wal;
    const std::string path = scanPath(encrypted, wal);
    removeDb(path);
    sqlite3* db = openDb(path, encrypted);
    exec(db, "CREATE TABLE big(id INTEGER PRIMARY KEY, payload BLOB)");
    exec(db, "BEGIN");
    exec(db, ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(kScanRows)
              + ") INSERT INTO big(payload) SELECT randomblob(200 + abs(random()) % 1600) FROM c")
                 .c_str());
    exec(db, "COMMIT");
    if (gWal)
        exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    return db;
}

void ColdScan(benchmark::State& state, bool encrypted, bool wal)
{
    sqlite3* db = makeScanDb(encrypted, wal);
    exec(db, "PRAGMA cache_size = 16");  // a cold page cache: every page is read through the file layer
    sqlite3_stmt* q = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT sum(length(payload)) FROM big", -1, &q, nullptr), db);
    sqlite3_int64 pages = 0;
    {
        sqlite3_stmt* p = nullptr;
        check(sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &p, nullptr), db);
        sqlite3_step(p);
        pages = sqlite3_column_int64(p, 0);
        sqlite3_finalize(p);
    }
    for (auto _ : state) {
        check(sqlite3_step(q), db);
        benchmark::DoNotOptimize(sqlite3_column_int64(q, 0));
        sqlite3_reset(q);
    }
    state.counters["MB"] = double(pages) * 4096 / 1e6;
    sqlite3_finalize(q);
    sqlite3_close(db);
}

void CachedScan(benchmark::State& state, bool encrypted, bool wal)
{
    sqlite3* db = makeScanDb(encrypted, wal);
    exec(db, ("PRAGMA cache_size = -" + std::to_string(LocalDbSchema::pageCacheKiB)).c_str());
    sqlite3_stmt* q = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT sum(length(payload)) FROM big", -1, &q, nullptr), db);
    check(sqlite3_step(q), db);  // fills the cache
    sqlite3_reset(q);
    for (auto _ : state) {
        check(sqlite3_step(q), db);
        benchmark::DoNotOptimize(sqlite3_column_int64(q, 0));
        sqlite3_reset(q);
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
}

// A short session, as a tool or a quick look-up makes one: open (raw key), one small write
// transaction, one query, close. Per-connection set-up costs (buffers, the cipher's tables)
// show here, where a long run hides them.
void ShortSession(benchmark::State& state, bool encrypted, bool wal)
{
    gWal = wal;
    const std::string path = scratch().filePath(QString(encrypted ? "short-enc" : "short-plain") + (wal ? "-wal.db" : ".db")).toStdString();
    removeDb(path);
    {
        sqlite3* db = openDb(path, encrypted);
        insertRows(db, 2 * kBatch);
        sqlite3_close(db);
    }
    std::int64_t k = 0;
    for (auto _ : state) {
        sqlite3* db = openDb(path, encrypted);
        exec(db, "BEGIN");
        exec(db, ("INSERT INTO t(k, v) VALUES (" + std::to_string(++k) + ", 'short session')").c_str());
        exec(db, "COMMIT");
        sqlite3_stmt* q = nullptr;
        check(sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE k < 1000", -1, &q, nullptr), db);
        check(sqlite3_step(q), db);
        benchmark::DoNotOptimize(sqlite3_column_int64(q, 0));
        sqlite3_finalize(q);
        sqlite3_close(db);
    }
}

void KeyDerivation(benchmark::State& state)
{
    const CipherSettings settings = CipherSettings::forCompat(4);
    const QByteArray salt(16, '\x11');
    for (auto _ : state)
        benchmark::DoNotOptimize(PageCipher::derivePassphraseKey(settings, "f47ac10b-58cc-4372-a567-0e02b2c3d479", salt).size());
}

// Collects each run's time per iteration so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
                cpu[run.run_name.function_name] = run.GetAdjustedCPUTime();
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::map<std::string, double> cpu;
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

constexpr int kPairs = 5;
constexpr int kFreshPairs = 7;

std::string pairName(const std::string& base, bool encrypted, int pair)
{
    return base + (encrypted ? "/encrypted" : "/plain") + "/pair:" + std::to_string(pair);
}

// In a child started by freshScanMs: opens the scan's database, scans it once, prints the
// scan's milliseconds.
int firstScanChild(bool encrypted, bool wal)
{
    gWal = wal;
    sqlite3* db = openDb(scanPath(encrypted, wal), encrypted);
    exec(db, "PRAGMA cache_size = 16");
    sqlite3_stmt* q = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT sum(length(payload)) FROM big", -1, &q, nullptr), db);
    const auto start = std::chrono::steady_clock::now();
    check(sqlite3_step(q), db);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(sqlite3_column_int64(q, 0));
    sqlite3_finalize(q);
    sqlite3_close(db);
    std::printf("%.3f\n", ms);
    return 0;
}

// The first scan of a fresh process of this program (the folder of databases passed along).
double freshScanMs(bool encrypted, bool wal)
{
    const std::string command = "'/proc/" + std::to_string(::getpid()) + "/exe' --first-scan-child " + (encrypted ? "encrypted" : "plain")
                                + (wal ? " wal '" : " defaults '") + scratch().path().toStdString() + "'";
    FILE* child = ::popen(command.c_str(), "r");
    if (!child)
        return -1;
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, child) != nullptr;
    const int status = ::pclose(child);
    return read && status == 0 ? std::atof(line) : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::string(argv[1]) == "--first-scan-child") {
        gScratchPath = argv[4];
        return firstScanChild(std::string(argv[2]) == "encrypted", std::string(argv[3]) == "wal");
    }
    // --lanes=avx2|portable measures the batch kernels a processor without AVX-512 would use.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--lanes=", 0) != 0)
            continue;
        const std::string want = arg.substr(8);
        const LaneLevel level = want == "portable" ? LaneLevel::Portable : want == "avx2" ? LaneLevel::Avx2 : LaneLevel::Avx512;
        if (!CipherLaneDispatch::setLevelForTesting(level)) {
            std::fprintf(stderr, "this processor cannot run the %s lanes\n", want.c_str());
            return 2;
        }
        for (int j = i; j + 1 < argc; ++j)
            argv[j] = argv[j + 1];
        --argc;
        --i;
    }
    std::printf("batch lanes: %s\n", CipherLaneDispatch::name(CipherLaneDispatch::level()));
    struct Config {
        const char* name;
        bool wal;
    };
    const Config configs[] = {{"defaults", false}, {"wal_normal", true}};
    const struct {
        const char* name;
        void (*fn)(benchmark::State&, bool, bool);
        int iterations;
        double target;
    } cases[] = {{"inserts_100k_in_tx_of_1000", Inserts, 3, 1.3}, {"warm_point_reads_100k", WarmReads, 5, 1.3},
                 {"cold_scan_50MB", ColdScan, 5, 1.6}, {"cached_scan_50MB", CachedScan, 5, 1.4},
                 {"short_session", ShortSession, 200, 1.3}};
    // Registered in the order they run: plain, encrypted, plain, encrypted, ...
    for (const auto& c : cases)
        for (const auto& config : configs)
            for (int pair = 0; pair < kPairs; ++pair)
                for (bool encrypted : {false, true})
                    benchmark::RegisterBenchmark(pairName(std::string(c.name) + "/" + config.name, encrypted, pair).c_str(), c.fn,
                                                 encrypted, config.wal)
                        ->MeasureProcessCPUTime()
                        ->Iterations(c.iterations)
                        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("kdf_pbkdf2_sha512_256000", KeyDerivation)->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nencrypted / plain, median of %d pairs' ratios (each pair run in turn; target):\n", kPairs);
    for (const auto& c : cases)
        for (const auto& config : configs) {
            const std::string base = std::string(c.name) + "/" + config.name;
            std::vector<double> ratios, plains, encs, cpuRatios;
            for (int pair = 0; pair < kPairs; ++pair) {
                const auto plain = reporter.times.find(pairName(base, false, pair));
                const auto enc = reporter.times.find(pairName(base, true, pair));
                if (plain == reporter.times.end() || enc == reporter.times.end() || plain->second <= 0)
                    continue;
                ratios.push_back(enc->second / plain->second);
                plains.push_back(plain->second);
                encs.push_back(enc->second);
                const double plainCpu = reporter.cpu[pairName(base, false, pair)];
                if (plainCpu > 0)
                    cpuRatios.push_back(reporter.cpu[pairName(base, true, pair)] / plainCpu);
            }
            if (ratios.empty())
                continue;
            const double ratio = median(ratios);
            std::printf("  %-40s %5.2fx  (pairs %.2f to %.2f; plain %.1f ms, encrypted %.1f ms; target <= %.1fx) %s\n",
                        base.c_str(), ratio, *std::min_element(ratios.begin(), ratios.end()),
                        *std::max_element(ratios.begin(), ratios.end()), median(plains), median(encs), c.target,
                        ratio <= c.target ? "ok" : "OVER");
            std::printf("  %-40s %5.2fx  process CPU (pairs %.2f to %.2f; target <= %.1fx) %s\n", "", median(cpuRatios),
                        *std::min_element(cpuRatios.begin(), cpuRatios.end()),
                        *std::max_element(cpuRatios.begin(), cpuRatios.end()), c.target,
                        median(cpuRatios) <= c.target ? "ok" : "OVER");
        }
    // The first scan of a fresh process; skipped when a filter leaves the scans out.
    if (reporter.times.count(pairName("cold_scan_50MB/defaults", false, 0))) {
        std::printf("\nfirst cold scan of a fresh process, encrypted / plain, median of %d pairs' ratios:\n", kFreshPairs);
        for (const auto& config : configs) {
            for (bool encrypted : {false, true})
                sqlite3_close(makeScanDb(encrypted, config.wal));
            std::vector<double> ratios, plains, encs;
            for (int pair = 0; pair < kFreshPairs; ++pair) {
                const double plain = freshScanMs(false, config.wal);
                const double enc = freshScanMs(true, config.wal);
                if (plain <= 0 || enc <= 0)
                    continue;
                ratios.push_back(enc / plain);
                plains.push_back(plain);
                encs.push_back(enc);
            }
            if (ratios.empty()) {
                std::printf("  %-40s the child did not run\n", config.name);
                continue;
            }
            std::printf("  %-40s %5.2fx  (pairs %.2f to %.2f; plain %.1f ms, encrypted %.1f ms; target <= 1.6x) %s\n",
                        (std::string("cold_scan_50MB/") + config.name + "/fresh_process").c_str(), median(ratios),
                        *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                        median(plains), median(encs), median(ratios) <= 1.6 ? "ok" : "OVER");
        }
    }
    if (auto kdf = reporter.times.find("kdf_pbkdf2_sha512_256000"); kdf != reporter.times.end())
        std::printf("  key derivation, once per open: %.0f ms\n", kdf->second);
    return 0;
}
