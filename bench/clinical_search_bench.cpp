// Clinical search over a clinic of 100,000 patients with Indian names, localities and mobile
// numbers, in the encrypted clinic database (raw key, so that key derivation is not measured).
//
// Query latency, median and p95 per query, for 3-letter, 6-letter and two-word queries in
// trigram mode through ClinicalSearch::query (hits and total), beside a plain LIKE '%...%' scan of
// the same index table answering the same question (60 newest hits and the count) in the same
// run. Then the full projection rebuild (ClinicalSearchProjectionRebuilder after the projection
// is marked stale): its time, the process's peak resident memory above what it held before, and
// SQLite's own allocation high-water mark.

#include "services/clinical_search/clinical_search.h"
#include "services/clinical_search/clinical_search_projection_rebuilder.h"
#include "services/compression_engine.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include "bench_clinic.h"
#include "bench_memory.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using bench_clinic::clinic;
using bench_clinic::kThreeLetter;
using bench_clinic::kSixLetter;
using bench_clinic::kTwoWord;

struct Stats {
    double median = 0;
    double p95 = 0;
};
std::map<std::string, Stats> gStats;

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

template <size_t N>
void runQueries(benchmark::State& state, const char* const (&queries)[N], bool like, const std::string& name)
{
    Database& db = *clinic().db;
    std::vector<double> ms;
    size_t i = 0;
    qint64 total = 0;
    for (auto _ : state) {
        const QString text = QString::fromUtf8(queries[i++ % N]);
        const auto start = std::chrono::steady_clock::now();
        if (!like) {
            const auto results = ClinicalSearch::query(db, text);
            total += results.total;
            benchmark::DoNotOptimize(results.hits.size());
        } else {
            // The same question answered by scanning: every word as a LIKE over the haystack.
            QString where;
            QList<SqlValue> args;
            for (const auto& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                where += where.isEmpty() ? QStringLiteral(" WHERE") : QStringLiteral(" AND");
                where += QStringLiteral(" s.haystack LIKE ? ESCAPE '\\'");
                args.append(QLatin1Char('%') + ClinicalSearch::escapeLike(word) + QLatin1Char('%'));
            }
            QList<SqlValue> hitArgs = args;
            hitArgs.append(60);
            const auto hits = db.query(QStringLiteral("SELECT s.entity_type, s.entity_id, s.patient_id, s.title, s.subtitle, "
                                                      "s.occurred_at FROM clinical_search_index s")
                                           + where + QStringLiteral(" ORDER BY s.occurred_at DESC LIMIT ?"),
                                       hitArgs);
            total += db.queryValue(QStringLiteral("SELECT count(*) FROM clinical_search_index s") + where, args).toInteger();
            benchmark::DoNotOptimize(hits.size());
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    const Stats s = summarise(ms);
    gStats[name] = s;
    state.counters["median_ms"] = s.median;
    state.counters["p95_ms"] = s.p95;
    state.counters["avg_matches"] = double(total) / double(ms.size());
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

}  // namespace

int main(int argc, char** argv)
{
    const struct {
        const char* name;
        void (*fn)(benchmark::State&, bool);
    } kinds[] = {
        {"3_letter", [](benchmark::State& s, bool like) { runQueries(s, kThreeLetter, like, std::string("3_letter") + (like ? "/like" : "/fts")); }},
        {"6_letter", [](benchmark::State& s, bool like) { runQueries(s, kSixLetter, like, std::string("6_letter") + (like ? "/like" : "/fts")); }},
        {"two_word", [](benchmark::State& s, bool like) { runQueries(s, kTwoWord, like, std::string("two_word") + (like ? "/like" : "/fts")); }},
    };
    for (const auto& k : kinds) {
        benchmark::RegisterBenchmark((std::string("query/") + k.name + "/trigram").c_str(), k.fn, false)
            ->Iterations(200)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("query/") + k.name + "/like_scan").c_str(), k.fn, true)
            ->Iterations(30)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("rebuild/100k_patients", Rebuild)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    clinic();
    benchmark::RunSpecifiedBenchmarks();

    std::printf("\nper query, milliseconds     trigram median / p95     LIKE scan median / p95     median ratio\n");
    for (const char* k : {"3_letter", "6_letter", "two_word"}) {
        const auto fts = gStats.find(std::string(k) + "/fts");
        const auto like = gStats.find(std::string(k) + "/like");
        if (fts == gStats.end() || like == gStats.end())
            continue;
        std::printf("  %-24s %10.2f / %-10.2f %12.2f / %-10.2f %8.1fx faster\n", k, fts->second.median, fts->second.p95,
                    like->second.median, like->second.p95, fts->second.median > 0 ? like->second.median / fts->second.median : 0.0);
    }
    if (gRebuildSeconds > 0)
        std::printf("  full rebuild: %.2f s, peak resident memory %.1f MB above the start, SQLite high-water %.1f MB\n",
                    gRebuildSeconds, gRebuildPeakMb, gSqlitePeakMb);
    return 0;
}
