// Canonical JSON encoding, the wire preflight and the JSON readers on one
// document of about 1 MiB (clinic events within the canonical limits), beside
// Qt's own writer and reader on the same document, measured in the same run.
// Like is compared with like: each encoder against QJsonDocument::toJson(Compact)
// of the same document (already in Qt's form, as a snapshot is in ours), each
// reader against QJsonDocument::fromJson of the same bytes. Prints Google
// Benchmark's table, then MB/s (10^6 bytes of canonical text) of each with its
// ratio to Qt's counterpart.
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "services/registry/registry_bounded_json.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_json_wire_preflight.h"

#include <QJsonDocument>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

namespace {
JsonValue makeDocument()
{
    std::mt19937 rng(7);
    const QString words[] = {QStringLiteral("patient"), QStringLiteral("reports"), QStringLiteral("pain"),
                             QStringLiteral("lower"),   QStringLiteral("left"),    QStringLiteral("molar;"),
                             QStringLiteral("advised"), QStringLiteral("X-ray"),   QStringLiteral("review"),
                             QStringLiteral("\u0926\u0930\u094d\u0926"),  // Devanagari
                             QStringLiteral("\"quoted\""), QStringLiteral("line\nbreak"), QStringLiteral("\u2014")};
    JsonArray events;
    qsizetype bytes = 0;
    for (int i = 0; bytes < 1'048'576; ++i) {
        QString note;
        while (note.size() < 600)
            note += words[rng() % std::size(words)] + QLatin1Char(' ');
        JsonObject e{
            {"event_id", QStringLiteral("%1-4a1b-9c2d-%2").arg(i, 8, 16, QLatin1Char('0')).arg(rng(), 12, 16, QLatin1Char('0'))},
            {"patient", QStringLiteral("P%1").arg(100000 + i)},
            {"note", note},
            {"fee", double(rng() % 100000) / 100.0},
            {"visits", int(rng() % 40)},
            {"paid", bool(rng() % 2)},
            {"tags", JsonArray{JsonValue("dental"), JsonValue(QStringLiteral("chair-%1").arg(rng() % 4))}},
        };
        bytes += JsonWriter::write(JsonValue(e)).size() + 1;
        events.append(e);
    }
    return JsonObject{{"schema", 2}, {"events", events}};
}

struct Fixture {
    JsonValue value = makeDocument();
    JsonValue snapshot = SyncCanonicalJson::snapshot(value);
    QByteArray text = SyncCanonicalJson::encodeUtf8(value);
    QJsonDocument qt = QJsonDocument::fromJson(text);
};

const Fixture& fixture()
{
    static const Fixture f;
    return f;
}

void BM_CanonicalEncode(benchmark::State& state)
{
    const auto& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(SyncCanonicalJson::encodeUtf8(f.value));
    state.SetBytesProcessed(state.iterations() * f.text.size());
}
BENCHMARK(BM_CanonicalEncode)->Unit(benchmark::kMillisecond);

void BM_CanonicalEncodeSnapshot(benchmark::State& state)
{
    const auto& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(SyncCanonicalJson::encodeUtf8(f.snapshot));
    state.SetBytesProcessed(state.iterations() * f.text.size());
}
BENCHMARK(BM_CanonicalEncodeSnapshot)->Unit(benchmark::kMillisecond);

void BM_CanonicalSha256(benchmark::State& state)
{
    const auto& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(SyncCanonicalJson::sha256Hex(f.snapshot));
    state.SetBytesProcessed(state.iterations() * f.text.size());
}
BENCHMARK(BM_CanonicalSha256)->Unit(benchmark::kMillisecond);

void BM_WirePreflight(benchmark::State& state)
{
    const auto& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(SyncJsonWirePreflight::validate(f.text, SyncCanonicalJson::MaxDocumentBytes));
    state.SetBytesProcessed(state.iterations() * f.text.size());
}
BENCHMARK(BM_WirePreflight)->Unit(benchmark::kMillisecond);

void BM_JsonReader(benchmark::State& state)
{
    const auto& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(JsonReader::read(f.text));
    state.SetBytesProcessed(state.iterations() * f.text.size());
}
BENCHMARK(BM_JsonReader)->Unit(benchmark::kMillisecond);

void BM_RegistryDecodeObject(benchmark::State& state)
{
    const auto& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            RegistryBoundedJson::decodeObject(f.text, SyncCanonicalJson::MaxDocumentBytes, 16, 1 << 20, 32768));
    state.SetBytesProcessed(state.iterations() * f.text.size());
}
BENCHMARK(BM_RegistryDecodeObject)->Unit(benchmark::kMillisecond);

void BM_QJsonDocumentParse(benchmark::State& state)
{
    const auto& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(QJsonDocument::fromJson(f.text));
    state.SetBytesProcessed(state.iterations() * f.text.size());
}
BENCHMARK(BM_QJsonDocumentParse)->Unit(benchmark::kMillisecond);

void BM_QJsonDocumentToJson(benchmark::State& state)
{
    const auto& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.qt.toJson(QJsonDocument::Compact));
    state.SetBytesProcessed(state.iterations() * f.text.size());
}
BENCHMARK(BM_QJsonDocumentToJson)->Unit(benchmark::kMillisecond);

// Which of Qt's two each benchmark is compared with.
const char* counterpartOf(const std::string& name)
{
    for (const char* encoder : {"BM_CanonicalEncode", "BM_CanonicalEncodeSnapshot", "BM_CanonicalSha256", "BM_QJsonDocumentToJson"})
        if (name == encoder)
            return "BM_QJsonDocumentToJson";
    return "BM_QJsonDocumentParse";
}

// With --benchmark_repetitions the runs also report aggregate rows ("<name>_mean",
// "_median", "_stddev", "_cv"): a row is compared with the same aggregate of its
// counterpart, so a median is set against a median. A spread has no meaningful ratio
// (returns "").
std::string counterpartRow(const std::string& row)
{
    for (const char* suffix : {"_mean", "_median", "_stddev", "_cv"}) {
        const std::string s(suffix);
        if (row.size() > s.size() && row.compare(row.size() - s.size(), s.size(), s) == 0) {
            if (s == "_stddev" || s == "_cv")
                return std::string();
            return counterpartOf(row.substr(0, row.size() - s.size())) + s;
        }
    }
    return counterpartOf(row);
}

// The summary is only as true as its pairing: checked on every run.
bool counterpartRowsHold()
{
    const std::pair<const char*, const char*> cases[] = {
        {"BM_CanonicalEncode", "BM_QJsonDocumentToJson"},
        {"BM_CanonicalEncode_median", "BM_QJsonDocumentToJson_median"},
        {"BM_CanonicalEncodeSnapshot_mean", "BM_QJsonDocumentToJson_mean"},
        {"BM_CanonicalSha256_median", "BM_QJsonDocumentToJson_median"},
        {"BM_JsonReader_median", "BM_QJsonDocumentParse_median"},
        {"BM_JsonReader", "BM_QJsonDocumentParse"},
        {"BM_CanonicalEncode_stddev", ""},
        {"BM_JsonReader_cv", ""},
    };
    for (const auto& [row, expected] : cases) {
        if (counterpartRow(row) != expected) {
            std::fprintf(stderr, "json_bench: %s pairs with '%s', not '%s'\n", row, counterpartRow(row).c_str(), expected);
            return false;
        }
    }
    return true;
}

// The console table, and the bytes-per-second of each run kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override
    {
        for (const auto& r : reports) {
            const auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end() && !r.error_occurred)
                rates[r.benchmark_name()] = double(it->second);
        }
        ConsoleReporter::ReportRuns(reports);
    }
    std::map<std::string, double> rates;
};
}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (!counterpartRowsHold())
        return 1;
    std::printf("document: %lld bytes of canonical JSON\n", static_cast<long long>(fixture().text.size()));
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("qt compact text: %lld bytes\n", static_cast<long long>(fixture().qt.toJson(QJsonDocument::Compact).size()));
    std::printf("\n%-34s %10s %10s  %s\n", "benchmark", "MB/s", "vs Qt", "(Qt's counterpart)");
    for (const auto& [name, rate] : reporter.rates) {
        const std::string counterpart = counterpartRow(name);
        const auto reference = reporter.rates.find(counterpart);
        // A coefficient of variation is a fraction, not a rate.
        if (name.size() > 3 && name.compare(name.size() - 3, 3, "_cv") == 0)
            continue;
        if (counterpart.empty() || reference == reporter.rates.end()) {
            std::printf("%-34s %10.1f %10s\n", name.c_str(), rate / 1e6, "");
            continue;
        }
        std::printf("%-34s %10.1f %9.2fx  (%s)\n", name.c_str(), rate / 1e6, rate / reference->second, counterpart.c_str());
    }
    benchmark::Shutdown();
    return 0;
}
