// The durable clinical resource projection (reader health of dental image metadata) rebuilt
// over 50,000 stored image resources with 4 KiB payloads, in one transaction: page by page
// through the dispatcher (250 and 500 rows a page) beside the builder path, which is handed
// every canonical row at once. For each: the time, and the process's peak resident memory
// above what it held before the rebuild (the paged rebuild's should stay flat as the clinic
// grows; the builder's grows with it).

#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/clinical_resources/clinical_resource_projection_ownership_catalog.h"
#include "services/clinical_resources/clinical_resource_projection_rebuilder.h"
#include "services/clinical_resources/clinical_resource_row.h"
#include "services/clinical_resources/clinical_resource_schema.h"
#include "services/clinical_resources/clinical_resource_storage_codec.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include "bench_memory.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

namespace {

// Seeds a temporary clinic database once, then rebuilds the same stored rows three times, twice
// through a paged dispatcher and once through a builder callback. clinic() owns the shared
// database, Rebuild measures one strategy on it, and gFigures carries the figures from the runs to
// the table that main prints at the end. main fills the clinic before it starts the benchmarks, so
// the inserts count in neither the time nor the memory.
constexpr int kResources = 50000;

// Keeps the directory alive for as long as the database file inside it is open.
struct Clinic {
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
};

Clinic& clinic()
{
    // The lambda runs on the first call only, and every later call returns the same clinic, so all
    // runs read identical rows. The object is never deleted, so no benchmark can find it already
    // destroyed.
    static Clinic* c = [] {
        auto* clinic = new Clinic;
        DatabaseOpenOptions options;
        options.singleInstance = false;
        clinic->db = clinic->factory.open(clinic->dir.filePath(QStringLiteral("projection.db")), std::move(options));
        Database& db = *clinic->db;
        ClinicalResourceSchema::installV29(db);
        ClinicalResourceSchema::installV35(db);
        // With the 64-character sha256 and the JSON keys around them, these 4000 characters bring
        // each payload to about 4 KiB.
        const QString note = QString(4000, u'n');
        QStringList marks;
        // One placeholder per column, so the statement follows columns() when it changes;
        // sqlValues() must give its values in the order of columnList().
        for (int i = 0; i < ClinicalResourceRow::columns().size(); ++i)
            marks << QStringLiteral("?");
        const QString insert = QStringLiteral("INSERT INTO clinical_resources (%1) VALUES (%2)")
                                   .arg(ClinicalResourceRow::columnList(), marks.join(QStringLiteral(", ")));
        // A single transaction spares a commit for each of the 50,000 inserts.
        db.transaction([&](Database& tx) {
            for (int i = 0; i < kResources; ++i) {
                // Spreads the images over 5,000 patients with ten each: img-0, img-5000 and so on
                // up to img-45000 all belong to P0.
                const QString patient = QStringLiteral("P%1").arg(i % 5000);
                const JsonObject envelope = {
                    {QStringLiteral("id"), QStringLiteral("img-%1").arg(i)},
                    {QStringLiteral("tenant_namespace"), QStringLiteral("tenant-a")},
                    {QStringLiteral("module_id"), QStringLiteral("dental.core")},
                    {QStringLiteral("schema_name"), QStringLiteral("dental.image_metadata.v1")},
                    {QStringLiteral("schema_version"), 1},
                    {QStringLiteral("scope_type"), QStringLiteral("patient")},
                    {QStringLiteral("scope_id"), patient},
                    {QStringLiteral("patient_id"), patient},
                    {QStringLiteral("event_kind"), QStringLiteral("filed")},
                    {QStringLiteral("payload"), JsonObject{{QStringLiteral("label_text"), note},
                                                           {QStringLiteral("sha256"), QString(64, u'a')}}},
                    {QStringLiteral("created_at"), QStringLiteral("2024-02-29T10:15:30.123456Z")},
                    {QStringLiteral("recorded_at"), QStringLiteral("2024-02-29T10:15:31.000000Z")},
                    {QStringLiteral("actor_user_id"), QStringLiteral("user-1")},
                    {QStringLiteral("actor_device_id"), QStringLiteral("device-1")},
                };
                tx.execute(insert, ClinicalResourceRow::sqlValues(ClinicalResourceStorageCodec::storageRow(envelope)));
            }
        });
        return clinic;
    }();
    return *c;
}

struct Figures {
    double seconds = 0;
    double peakMb = 0;
};
// Sorted by name, so the table lists builder_all_rows first although it runs last.
std::map<std::string, Figures> gFigures;

// A positive pageSize selects the dispatcher and 0 the builder; the one not chosen is handed to
// the rebuilder empty.
void Rebuild(benchmark::State& state, int pageSize)
{
    Database& db = *clinic().db;
    const ClinicalResourceStorageCodec storage(
        ClinicalResourceCodec(ClinicalResourceSupport::dentalSupportTable(), QStringLiteral("tenant-a")));
    std::shared_ptr<const ClinicalResourceProjectionDispatcher> dispatcher;
    ClinicalResourceProjectionRebuilder::Builder builder;
    if (pageSize > 0) {
        dispatcher = std::make_shared<ClinicalResourceProjectionDispatcher>(*ClinicalResourceProjectionOwnershipCatalog::dispatcherFor(
            storage.decoder(), {QStringLiteral("tenant-a")}, pageSize));
    } else {
        // Captures storage by reference, so the builder must not be used after this function
        // returns.
        builder = [&](Database& tx, const QList<SyncStoredRow>& rows) {
            // Clears what an earlier rebuild left for the tenant, because every row is written
            // anew below. The literal must match the tenant of the seeded rows.
            tx.execute(QStringLiteral("DELETE FROM clinical_resource_reader_health WHERE tenant_namespace = 'tenant-a'"));
            for (const SyncStoredRow& row : rows)
                ClinicalResourceProjectionDispatcher::writeReaderHealth(
                    tx, {row, storage.decodeRow(row), *ClinicalResourceProjectionKey::fromRow(row)});
        };
    }
    const std::string name = pageSize > 0 ? "paged_" + std::to_string(pageSize) : "builder_all_rows";
    for (auto _ : state) {
        // The kernel's high-water mark covers the whole life of the process, so without this reset
        // the peak of the seeding or of an earlier run would be reported here.
        bench_memory::resetPeak();
        const long before = bench_memory::statusKb("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        ClinicalResourceProjectionRebuilder(db, builder, dispatcher)
            .rebuild({QStringLiteral("dental-image-gallery-v1"), 1, Instant(), QStringLiteral("bench")});
        // Braced initialisers are evaluated left to right, so the clock stops before the memory
        // status is read. The status is in kB: 61440 before and a peak of 102400 give 40.0 MB.
        gFigures[name] = {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                          double(bench_memory::statusKb("VmHWM:") - before) / 1024.0};
    }
    state.counters["peak_rss_above_start_MB"] = gFigures[name].peakMb;
}

} // namespace

int main(int argc, char** argv)
{
    // The builder runs last, so that its larger heap does not hide the paged runs' peaks.
    benchmark::RegisterBenchmark("rebuild/50k_images/paged_250", Rebuild, 250)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("rebuild/50k_images/paged_500", Rebuild, 500)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("rebuild/50k_images/builder_all_rows", Rebuild, 0)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    clinic();
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nreader-health rebuild of %d image resources     seconds     peak RSS above start (MB)\n", kResources);
    // Only runs that took place have an entry, so a benchmark filter on the command line shortens
    // the table.
    for (const auto& [name, f] : gFigures)
        std::printf("  %-40s %8.2f %14.1f\n", name.c_str(), f.seconds, f.peakMb);
    return 0;
}
