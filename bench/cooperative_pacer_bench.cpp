// What pacing costs a loop: breathe() between items is one stopwatch read while the
// 8 ms budget lasts. Compared with an empty loop body measured in the same run.
#include "services/perf/cooperative_pacer.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

static void BM_EmptyItem(benchmark::State& state)
{
    int x = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(++x);
}
BENCHMARK(BM_EmptyItem);

static void BM_BreatheWithinBudget(benchmark::State& state)
{
    CooperativePacer pacer;
    std::int64_t yields = 0;
    for (auto _ : state)
        yields += pacer.breathe() ? 1 : 0;
    state.counters["yields"] = double(yields);
}
BENCHMARK(BM_BreatheWithinBudget);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
