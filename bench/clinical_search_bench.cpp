// Clinical search over a clinic of 100,000 patients with Indian names, localities and mobile
// numbers, in the encrypted clinic database (raw key, so that key derivation is not measured).
//
// Query latency, median and p95 per query, for 3-letter, 6-letter and two-word queries in
// trigram mode through ClinicalSearch::query (hits and total), each query followed by its
// reference: the same rows in an unencrypted SQLite file with the same FTS5 trigram table,
// answering the same question (the 60 best by bm25(), newest first among equals, and the count)
// with two prepared statements on the calling thread. Ours and the reference alternate query by
// query, so both see the same machine; /proc/loadavg is printed beside every figure. With
// HALVYRA_BENCH_LOAD_THREADS=N the queries run a second time while N threads spin (the machine
// loaded on purpose). After the table: an empty call to the database thread and back, timed
// after each query (and its part until the thread runs it), and ours per query text. Then the
// full projection rebuild (ClinicalSearchProjectionRebuilder after the projection is marked
// stale): its time, the process's peak resident memory above what it held before, and SQLite's
// own allocation high-water mark.
//
// HALVYRA_BENCH_RESULTS=<file> writes, before anything is timed, every query text's answer (the
// total, then each hit's fields in order) to the file, so that two builds' answers over the same
// clinic (it is generated from a fixed seed) compare byte for byte.

#include "services/clinical_search/clinical_search.h"
#include "services/clinical_search/clinical_search_projection_rebuilder.h"
#include "storage/database.h"
#include "storage/database_worker.h"

#include "bench_clinic.h"
#include "bench_memory.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QFile>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench_clinic::clinic;
using bench_clinic::kSixLetter;
using bench_clinic::kThreeLetter;
using bench_clinic::kTwoWord;

struct Stats {
    double median = 0;
    double p95 = 0;
};

struct Figure {
    Stats ours;
    Stats reference;
    Stats handOff;  // an empty call to the database thread and back
    Stats handOffThere;  // its part until the thread runs it
    std::string loadBefore;
    std::string loadAfter;
    long totalMismatches = 0;
    std::map<std::string, Stats> perText;  // ours, per query text
};
std::map<std::string, Figure> gFigures;

Stats summarise(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    Stats s;
    if (ms.empty())
        return s;
    s.median = ms[ms.size() / 2];
    s.p95 = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.95))];
    return s;
}

std::string loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return "?";
    const QList<QByteArray> parts = f.readAll().split(' ');
    return parts.size() >= 3 ? (parts[0] + ' ' + parts[1] + ' ' + parts[2]).toStdString() : "?";
}

// The same index rows in a plain SQLite file with the clinic's FTS5 trigram table, queried the
// way a plain program would: statements prepared once, results read into the same hit fields.
class Reference {
public:
    Reference()
    {
        const QByteArray path = clinic().dir.filePath(QStringLiteral("reference_plain.db")).toUtf8();
        if (sqlite3_open_v2(path.constData(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open the reference file");
        exec("CREATE TABLE clinical_search_index (entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, "
             "patient_id TEXT NOT NULL DEFAULT '', title TEXT NOT NULL DEFAULT '', subtitle TEXT NOT NULL DEFAULT '', "
             "occurred_at TEXT NOT NULL DEFAULT '', haystack TEXT NOT NULL DEFAULT '', PRIMARY KEY (entity_type, entity_id))");
        exec("CREATE VIRTUAL TABLE clinical_search USING fts5(haystack, content='clinical_search_index', "
             "content_rowid='rowid', tokenize='trigram')");
        exec("BEGIN");
        sqlite3_stmt* insert = prepare("INSERT INTO clinical_search_index (rowid, entity_type, entity_id, patient_id, title, "
                                       "subtitle, occurred_at, haystack) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        const auto rows = clinic().db->query(QStringLiteral(
            "SELECT rowid, entity_type, entity_id, patient_id, title, subtitle, occurred_at, haystack FROM clinical_search_index"));
        for (const auto& row : rows) {
            sqlite3_bind_int64(insert, 1, row.at(0).toInteger());
            for (int i = 1; i < 8; ++i) {
                const QByteArray text = row.at(i).toText().toUtf8();
                sqlite3_bind_text(insert, i + 1, text.constData(), int(text.size()), SQLITE_TRANSIENT);
            }
            if (sqlite3_step(insert) != SQLITE_DONE)
                throw std::runtime_error(sqlite3_errmsg(_db));
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        exec("INSERT INTO clinical_search(clinical_search) VALUES ('rebuild')");
        exec("COMMIT");
        _hits = prepare("SELECT s.entity_type, s.entity_id, s.patient_id, s.title, s.subtitle, s.occurred_at "
                        "FROM clinical_search f JOIN clinical_search_index s ON s.rowid = f.rowid "
                        "WHERE clinical_search MATCH ?1 ORDER BY bm25(clinical_search), s.occurred_at DESC LIMIT 60");
        _count = prepare("SELECT count(*) FROM clinical_search WHERE clinical_search MATCH ?1");
        std::fprintf(stderr, "reference: %lld index rows copied into a plain file\n", (long long)rows.size());
    }

    ClinicalSearchResults query(const QString& text)
    {
        const QByteArray match = ClinicalSearch::matchExpression(ClinicalSearch::tokenize(text), true).toUtf8();
        ClinicalSearchResults results;
        sqlite3_bind_text(_hits, 1, match.constData(), int(match.size()), SQLITE_TRANSIENT);
        while (sqlite3_step(_hits) == SQLITE_ROW) {
            ClinicalSearchHit hit;
            hit.entity = ClinicalSearchEntityWire::fromWire(column(_hits, 0)).value_or(ClinicalSearchEntity::patient);
            hit.entityId = column(_hits, 1);
            hit.patientId = column(_hits, 2);
            hit.title = column(_hits, 3);
            hit.subtitle = column(_hits, 4);
            hit.occurredAt = column(_hits, 5);
            results.hits.append(hit);
        }
        sqlite3_reset(_hits);
        sqlite3_bind_text(_count, 1, match.constData(), int(match.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(_count) == SQLITE_ROW)
            results.total = sqlite3_column_int64(_count, 0);
        sqlite3_reset(_count);
        return results;
    }

private:
    static QString column(sqlite3_stmt* stmt, int i)
    {
        return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)), sqlite3_column_bytes(stmt, i));
    }
    void exec(const char* sql)
    {
        if (sqlite3_exec(_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(_db));
    }
    sqlite3_stmt* prepare(const char* sql)
    {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(_db));
        return stmt;
    }

    sqlite3* _db = nullptr;
    sqlite3_stmt* _hits = nullptr;
    sqlite3_stmt* _count = nullptr;
};

Reference& reference()
{
    static Reference* r = new Reference;
    return *r;
}

// Threads that spin while a loaded pass runs.
class Spinners {
public:
    explicit Spinners(int n)
    {
        for (int i = 0; i < n; ++i)
            _threads.emplace_back([this] {
                volatile std::uint64_t x = 0;
                while (!_stop.load(std::memory_order_relaxed))
                    x = x + 1;
            });
    }
    ~Spinners()
    {
        _stop = true;
        for (auto& t : _threads)
            t.join();
    }

private:
    std::atomic<bool> _stop{false};
    std::vector<std::thread> _threads;
};

template <size_t N>
void runQueries(benchmark::State& state, const char* const (&queries)[N], const std::string& name, int spinners)
{
    Database& db = *clinic().db;
    Reference& ref = reference();
    Spinners load(spinners);
    Figure figure;
    figure.loadBefore = loadAverage();
    std::vector<double> ours;
    std::vector<double> theirs;
    std::map<std::string, std::vector<double>> perText;
    std::vector<double> handOffs;
    std::vector<double> handOffsThere;
    size_t i = 0;
    qint64 total = 0;
    for (auto _ : state) {
        const char* raw = queries[i++ % N];
        const QString text = QString::fromUtf8(raw);
        auto start = std::chrono::steady_clock::now();
        const auto results = ClinicalSearch::query(db, text);
        ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        perText[raw].push_back(ours.back());
        start = std::chrono::steady_clock::now();
        const auto expected = ref.query(text);
        theirs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        start = std::chrono::steady_clock::now();
        const auto ran = db.worker().run([] { return std::chrono::steady_clock::now(); });
        handOffs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        handOffsThere.push_back(std::chrono::duration<double, std::milli>(ran - start).count());
        total += results.total;
        if (results.total != expected.total || results.hits.size() != expected.hits.size())
            ++figure.totalMismatches;
        benchmark::DoNotOptimize(results.hits.size());
    }
    figure.loadAfter = loadAverage();
    figure.ours = summarise(ours);
    figure.reference = summarise(theirs);
    figure.handOff = summarise(std::move(handOffs));
    figure.handOffThere = summarise(std::move(handOffsThere));
    for (auto& [text, each] : perText)
        figure.perText[text] = summarise(std::move(each));
    gFigures[name] = figure;
    state.counters["median_ms"] = figure.ours.median;
    state.counters["p95_ms"] = figure.ours.p95;
    state.counters["ref_median_ms"] = figure.reference.median;
    state.counters["ref_p95_ms"] = figure.reference.p95;
    state.counters["avg_matches"] = double(total) / double(ours.size());
}

double gRebuildSeconds = 0;
double gRebuildPeakMb = 0;
double gSqlitePeakMb = 0;

void Rebuild(benchmark::State& state)
{
    Database& db = *clinic().db;
    for (auto _ : state) {
        state.PauseTiming();
        ClinicalSearch::invalidateProjection(db);
        bench_memory::resetPeak();
        const long rssBefore = bench_memory::statusKb("VmRSS:");
        sqlite3_memory_highwater(1);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        ClinicalSearchProjectionRebuilder(db, &ClinicalSearchProjectionRebuilder::strictPatientTextDecoder).rebuildSearch();
        gRebuildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        gRebuildPeakMb = double(bench_memory::statusKb("VmHWM:") - rssBefore) / 1024.0;
        gSqlitePeakMb = double(sqlite3_memory_highwater(0)) / (1024.0 * 1024.0);
        state.ResumeTiming();
    }
    state.counters["peak_rss_above_start_MB"] = gRebuildPeakMb;
    state.counters["sqlite_highwater_MB"] = gSqlitePeakMb;
    state.counters["index_rows"] = double(db.queryValue(QStringLiteral("SELECT count(*) FROM clinical_search_index")).toInteger());
}

// Every query text's answer, in a form two builds can compare with cmp; with `plain`, the plain
// FTS5 reference's answers (SQLite's own order of the one-pass query) in the same form.
void writeResults(const QString& path, bool plain)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write the results file");
    auto write = [&](const auto& list) {
        for (const char* raw : list) {
            const QString text = QString::fromUtf8(raw);
            const auto results = plain ? reference().query(text) : ClinicalSearch::query(*clinic().db, text);
            QByteArray answer = QByteArray(raw) + " total " + QByteArray::number(results.total) + " hits "
                              + QByteArray::number(results.hits.size()) + '\n';
            for (const auto& h : results.hits)
                answer += "  " + QByteArray::number(int(h.entity)) + '\t' + h.entityId.toUtf8() + '\t' + h.patientId.toUtf8()
                        + '\t' + h.title.toUtf8() + '\t' + h.subtitle.toUtf8() + '\t' + h.occurredAt.toUtf8() + '\n';
            out.write(answer);
        }
    };
    write(kThreeLetter);
    write(kSixLetter);
    write(kTwoWord);
    std::fprintf(stderr, "answers written to %s\n", qPrintable(path));
}

}  // namespace

int main(int argc, char** argv)
{
    const int spinners = std::getenv("HALVYRA_BENCH_LOAD_THREADS") ? std::atoi(std::getenv("HALVYRA_BENCH_LOAD_THREADS")) : 0;
    const struct {
        const char* name;
        void (*fn)(benchmark::State&, int);
    } kinds[] = {
        {"3_letter", [](benchmark::State& s, int load) { runQueries(s, kThreeLetter, std::string("3_letter") + (load ? "/loaded" : ""), load); }},
        {"6_letter", [](benchmark::State& s, int load) { runQueries(s, kSixLetter, std::string("6_letter") + (load ? "/loaded" : ""), load); }},
        {"two_word", [](benchmark::State& s, int load) { runQueries(s, kTwoWord, std::string("two_word") + (load ? "/loaded" : ""), load); }},
    };
    for (int pass = 0; pass < (spinners > 0 ? 2 : 1); ++pass)
        for (const auto& k : kinds)
            benchmark::RegisterBenchmark((std::string("query/") + k.name + (pass ? "/loaded" : "") + "/trigram_vs_plain").c_str(),
                                         k.fn, pass ? spinners : 0)
                ->Iterations(200)
                ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("rebuild/100k_patients", Rebuild)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    clinic();
    if (const char* path = std::getenv("HALVYRA_BENCH_RESULTS"))
        writeResults(QString::fromLocal8Bit(path), false);
    reference();
    if (const char* path = std::getenv("HALVYRA_BENCH_RESULTS"))
        writeResults(QString::fromLocal8Bit(path) + QStringLiteral(".plain"), true);
    benchmark::RunSpecifiedBenchmarks();

    std::printf("\nper query, ms           ours median / p95     plain FTS5 median / p95     ratio median / p95"
                "   load (1, 5, 15 min) before -> after\n");
    for (const auto& [name, f] : gFigures) {
        std::printf("  %-20s %8.2f / %-8.2f %12.2f / %-8.2f %10.2fx / %-6.2fx   %s -> %s%s\n", name.c_str(), f.ours.median,
                    f.ours.p95, f.reference.median, f.reference.p95,
                    f.reference.median > 0 ? f.ours.median / f.reference.median : 0.0,
                    f.reference.p95 > 0 ? f.ours.p95 / f.reference.p95 : 0.0, f.loadBefore.c_str(), f.loadAfter.c_str(),
                    f.totalMismatches ? "   (answers differ from the reference!)" : "");
    }
    // What a loaded run adds to the hand-off itself, and which texts make the tail: a p95 that
    // one costly text sets on an idle machine is that query's own work, not a wait.
    std::printf("\nan empty call to the database thread and back, ms median / p95 (until it runs there)\n");
    for (const auto& [name, f] : gFigures)
        std::printf("  %-20s %8.3f / %-8.3f (%.3f / %.3f)\n", name.c_str(), f.handOff.median, f.handOff.p95,
                    f.handOffThere.median, f.handOffThere.p95);
    std::printf("\nours per text, ms median / p95\n");
    for (const auto& [name, f] : gFigures) {
        std::printf("  %-20s", name.c_str());
        for (const auto& [text, st] : f.perText)
            std::printf("  %s %.1f/%.1f", text.c_str(), st.median, st.p95);
        std::printf("\n");
    }
    if (gRebuildSeconds > 0)
        std::printf("  full rebuild: %.2f s, peak resident memory %.1f MB above the start, SQLite high-water %.1f MB\n",
                    gRebuildSeconds, gRebuildPeakMb, gSqlitePeakMb);
    return 0;
}
