#pragma once

// A/B rounds for the benchmarks that compare a path of ours with its reference on a shared,
// busy machine: each round times both, the order flipping from one round to the next, so a
// change of load falls on both sides alike. Prints the medians, the ratio of every round and
// the machine's load average.

#include <QByteArray>
#include <QFile>
#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace bench_ab {

struct Rounds {
    std::vector<double> ours;       // milliseconds per round
    std::vector<double> reference;  // milliseconds per round

    static double median(std::vector<double> v)
    {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    double oursMedian() const { return median(ours); }
    double referenceMedian() const { return median(reference); }
    std::vector<double> ratios() const
    {
        std::vector<double> out;
        for (std::size_t i = 0; i < ours.size() && i < reference.size(); ++i)
            out.push_back(reference[i] > 0 ? ours[i] / reference[i] : 0);
        return out;
    }
};

// The round count: HALVYRA_BENCH_ROUNDS when set, else `fallback`.
inline int rounds(int fallback)
{
    const int set = qEnvironmentVariableIntValue("HALVYRA_BENCH_ROUNDS");
    return set > 0 ? set : fallback;
}

// "/proc/loadavg"'s first three fields.
inline QByteArray loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "unknown";
    const QList<QByteArray> fields = file.readAll().split(' ');
    return fields.size() >= 3 ? fields[0] + ' ' + fields[1] + ' ' + fields[2] : QByteArray("unknown");
}

template <typename Ours, typename Reference>
Rounds alternate(int count, Ours&& ours, Reference&& reference)
{
    using Steady = std::chrono::steady_clock;
    auto time = [](auto&& f) {
        const auto t0 = Steady::now();
        f();
        return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
    };
    Rounds out;
    for (int r = 0; r < count; ++r) {
        if (r % 2 == 0) {
            out.ours.push_back(time(ours));
            out.reference.push_back(time(reference));
        } else {
            out.reference.push_back(time(reference));
            out.ours.push_back(time(ours));
        }
    }
    return out;
}

// One line per comparison: medians, the median and range of the per-round ratios, the load.
inline void print(const char* what, const char* referenceName, const Rounds& r, const char* goal)
{
    const std::vector<double> ratios = r.ratios();
    const double lo = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
    const double hi = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
    std::printf("%s: median %.1f ms; %s: median %.1f ms; ratio median %.2fx (rounds %.2f-%.2fx, %zu rounds; goal %s); "
                "load %s\n",
                what, r.oursMedian(), referenceName, r.referenceMedian(), Rounds::median(ratios), lo, hi, ratios.size(),
                goal, loadAverage().constData());
    std::fflush(stdout);
}

}  // namespace bench_ab
