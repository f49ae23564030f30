// Inbound events applied per second by the apply engine (validation, ledger lookup, state read,
// the patient upsert with its search rows, state, ledger and clock, one transaction each),
// beside raw inserts of the same patient rows in a transaction each, in the same run and on the
// same encrypted clinic file with the program's settings. Target: apply at least 0.3x the raw
// insert rate.

#include "runtime/secure_buffer.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema.h"
#include "services/local_db/local_db_sync_domain_records.h"
#include "services/sync/sync_apply_engine.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_source_authority.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <memory>

namespace {

// Compares two ways of adding a patient to one encrypted clinic file: a plain row insert, and an
// event from a peer passed through the apply engine. Both benchmarks take the same Clinic from
// clinic(), which is built on the first call, before a timed loop begins, and both draw patient
// numbers from its single counter. main registers the pair, RatioReporter keeps the median time of
// each while printing the usual table, and main turns the two medians into rates and a ratio. Rows
// stay in the file from one repetition to the next, so later runs work on a larger table.
const char* const kRawKey = "x'2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99'";
const QString kTenant = QStringLiteral("clinic-tenant-7f3a");
const QString kPeer = QStringLiteral("dev-peer");

// Admits any device, so events from kPeer need no enrolment in the clinic before the engine sees
// them.
class Everyone final : public SyncSourceAuthority {
public:
    bool isAdmitted(const QString&) const override { return true; }
    bool isAdministrator(const QString&) const override { return true; }
};

struct Clinic {
    // Members are destroyed in reverse order, so the engine and this struct's hold on the database
    // go before the temporary directory is removed. Keep dir first.
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
    std::unique_ptr<SyncApplyEngine> engine;
    // Only ever incremented, and by both benchmarks, so no patient number is used twice in the
    // file. It also moves the event version forward.
    std::int64_t next = 0;

    // The order matters: the options must be complete before open() takes them by move, the tables
    // and the settings row are then put in place, and the engine is made last over the finished
    // file.
    Clinic()
    {
        DatabaseOpenOptions options;
        options.singleInstance = false;
        options.key = SecureBuffer(QByteArray(kRawKey));
        const auto& installers = LocalDbInstallerRegistry::shared();
        LocalDbSchema::applyTo(options, installers);
        db = factory.open(dir.filePath(QStringLiteral("clinic_local.db")), std::move(options));
        db->transaction([&](Database& tx) {
            installers.run(LocalDbInstallerSlot::syncSchemaV27, tx, LocalDbInstallerRegistry::Context{kTenant});
            installers.run(LocalDbInstallerSlot::syncTransportSchemaV28, tx);
        });
        LocalDbSchema::ensurePatientWorkflowColumns(*db);
        LocalDbSchema::ensurePatientSearchTable(*db);
        // The tenant is spliced into the JSON text without escaping, which works because kTenant
        // holds only letters, digits and hyphens.
        db->execute(QStringLiteral("INSERT INTO device_settings (key, value) VALUES ('sync_state_bootstrap_v1', ?)"),
                    {QStringLiteral("{\"completed_at\":\"2024-05-01T09:00:00.000Z\",\"schema_version\":1,"
                                    "\"tenant_namespace\":\"")
                     + kTenant + QStringLiteral("\"}")});
        SyncApplyEnvironment env;
        env.domainRecords = LocalDbSyncDomainRecords::make();
        env.sourceAuthority = std::make_shared<Everyone>();
        engine = std::make_unique<SyncApplyEngine>(db, QStringLiteral("dev-local"), kTenant, QSet<QString>{}, env);
    }
};

Clinic& clinic()
{
    static Clinic c;
    return c;
}

// Every field the contract lists is first entered as null, so none is absent from the payload;
// seven keys then get the same values the raw insert writes.
JsonObject payloadFor(const QString& number)
{
    JsonObject p;
    for (const QString& f : SyncPayloadContracts::upsertFieldsFor(SyncEntityType::patient))
        p.insert(f, JsonValue());
    p.insert(QStringLiteral("patient_number"), number);
    p.insert(QStringLiteral("patient_name"), QStringLiteral("Ananya Sharma"));
    p.insert(QStringLiteral("mobile_number"), QStringLiteral("+919845012345"));
    p.insert(QStringLiteral("city"), QStringLiteral("Pune"));
    p.insert(QStringLiteral("locality"), QStringLiteral("Kothrud"));
    p.insert(QStringLiteral("created_at"), QStringLiteral("2024-05-01T09:30:00.000Z"));
    p.insert(QStringLiteral("updated_at"), QStringLiteral("2024-05-01T09:30:00.000Z"));
    return p;
}

const QString kInsert = QStringLiteral(
    "INSERT INTO patients (patient_number, patient_name, mobile_number, city, locality, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, 'Pune', 'Kothrud', '2024-05-01T09:30:00.000Z', '2024-05-01T09:30:00.000Z')");

void RawInsert(benchmark::State& state)
{
    Clinic& c = clinic();
    for (auto _ : state) {
        const QString number = QStringLiteral("P%1").arg(++c.next);
        // One transaction for each row, so the cost of a commit is part of every measured insert.
        c.db->transaction([&](Database& tx) {
            tx.execute(kInsert, {number, QStringLiteral("Ananya Sharma"), QStringLiteral("+919845012345")});
        });
    }
    state.SetItemsProcessed(state.iterations());
}

void ApplyInbound(benchmark::State& state)
{
    Clinic& c = clinic();
    for (auto _ : state) {
        // Building the event is kept off the clock; only apply() is timed.
        state.PauseTiming();
        const QString number = QStringLiteral("P%1").arg(++c.next);
        // The version rises by one with each event. If 2,500 raw inserts ran before, the first
        // event is P2501 with 1714555800002501.
        const SyncVersion v(1'714'555'800'000'000LL + c.next, 0, kPeer);
        // The id is derived from the same action, device, number, type and version that go into
        // the record, plus the tenant, which the record is not given. Change one and the other
        // must follow.
        const QString id =
            SyncEventStore::eventIdFor(SyncAction::upsert, kPeer, number, SyncEntityType::patient, kTenant, v);
        const SyncEventRecord record(id, SyncEntityType::patient, number, SyncAction::upsert, v, kPeer, 3,
                                     payloadFor(number));
        state.ResumeTiming();
        const SyncApplyResult r = c.engine->apply(record, SyncApplyPolicy::versioned);
        // Without this check an event that was not applied would still count as a processed item.
        // RatioReporter leaves out runs marked with an error.
        if (r.outcome() != SyncApplyOutcome::applied)
            state.SkipWithError("event not applied");
    }
    state.SetItemsProcessed(state.iterations());
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Only the median aggregate is kept. The key is the registered name without the suffixes
        // the library adds for iterations and repetitions, which is why main can look it up by the
        // plain name.
        for (const auto& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv)
{
    // The iteration count is fixed, so both benchmarks add the same number of rows: 500 in each of
    // 5 repetitions. The microsecond unit is what the 1e6 in the final printout relies on.
    benchmark::RegisterBenchmark("raw_patient_insert", RawInsert)->Iterations(500)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("inbound_patient_apply", ApplyInbound)->Iterations(500)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto raw = reporter.times.find("raw_patient_insert");
    const auto applied = reporter.times.find("inbound_patient_apply");
    // A benchmark left out by a command-line filter has no entry, and then no ratio is printed.
    if (raw != reporter.times.end() && applied != reporter.times.end() && applied->second > 0) {
        // Times are inverse to rates, so the raw time goes on top: 200 us raw and 500 us applied
        // are 5000/s and 2000/s, giving 0.40x and "ok".
        const double ratio = raw->second / applied->second;
        std::printf("\nrows per second, medians of 5: raw insert %.0f/s, inbound apply %.0f/s: %.2fx %s (target 0.3x)\n",
                    1e6 / raw->second, 1e6 / applied->second, ratio, ratio >= 0.3 ? "ok" : "UNDER");
    }
    return 0;
}
