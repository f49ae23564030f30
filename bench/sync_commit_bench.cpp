// Commits per second of a patient write with its sync event and outbox row (the event store's
// savepoint, clock step, sequence, payload checks, state row and outbox row), beside the bare
// patient row insert in a transaction of its own, in the same run and on the same encrypted
// clinic file (the program's settings: rollback journal, synchronous FULL, so both wait for the
// disk). Target: the commit with its event at least 0.4x the bare insert rate. A second pair runs
// on a file with synchronous OFF, where commits do not wait for the disk and the event store's
// own work shows in full.

#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_version.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <memory>

namespace {

// Times a patient insert alone and the same insert committed through the event store, on two
// encrypted files that differ in whether commits wait for the disk. clinic() builds both files at
// its first call and returns the one asked for; each has its own store and number counter. main
// registers the four combinations under names made of an operation and a configuration,
// RatioReporter collects a time under each name, and main rebuilds those names to pair the
// results. The names in the two places must therefore stay the same.
const char* const kRawKey = "x'2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99'";
const QString kTenant = QStringLiteral("clinic-tenant-7f3a");
const QString kDevice = QStringLiteral("dev-a1");

struct Clinic {
    // Declared first and so destroyed last: the store and this struct's hold on the database are
    // gone before the directory is deleted.
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
    std::unique_ptr<SyncEventStore> store;
    // Shared by both benchmarks on this file and never reset, so numbers do not repeat between
    // repetitions.
    int next = 0;

    // The options are filled before open() takes them by move, the sync and outbox tables are
    // installed in one transaction, and the store is created last, over a file that already has
    // them.
    explicit Clinic(bool waitForDisk)
    {
        DatabaseOpenOptions options;
        options.singleInstance = false;
        const QByteArray key(kRawKey);
        options.key = SecureBuffer(key);
        const auto& installers = LocalDbInstallerRegistry::shared();
        LocalDbSchema::applyTo(options, installers);
        db = factory.open(dir.filePath(QStringLiteral("clinic_local.db")), std::move(options));
        db->transaction([&](Database& tx) {
            installers.run(LocalDbInstallerSlot::syncSchemaV27, tx, LocalDbInstallerRegistry::Context{kTenant});
            installers.run(LocalDbInstallerSlot::syncTransportSchemaV28, tx);
            installers.run(LocalDbInstallerSlot::cryptoOutboxSchemaV28, tx);
        });
        LocalDbSchema::ensurePatientWorkflowColumns(*db);
        // Set outside a transaction, since SQLite refuses to change this setting inside one. It
        // belongs to the connection and is not saved in the file, so it holds for as long as this
        // connection is open.
        if (!waitForDisk)
            db->execute(QStringLiteral("PRAGMA synchronous = OFF"));
        store = std::make_unique<SyncEventStore>(db, kDevice, kTenant);
    }
};

Clinic& clinic(bool waitForDisk)
{
    // Both statics are built on the first call, whichever is asked for. Callers fetch the clinic
    // before their loop, so this setup is not timed.
    static Clinic full(true);
    static Clinic off(false);
    return waitForDisk ? full : off;
}

const QString kInsert = QStringLiteral(
    "INSERT INTO patients (patient_number, patient_name, mobile_number, city, locality, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, 'Pune', 'Kothrud', '2024-05-01T09:30:00.000Z', '2024-05-01T09:30:00.000Z')");

// Used by both benchmarks, so they write the same row apart from its number. The order matches ?1
// to ?3 in kInsert.
QList<SqlValue> rowValues(const QString& number)
{
    return {number, QStringLiteral("Ananya Sharma"), QStringLiteral("+919845012345")};
}

// Starts with a null for every field of the contract, so none is absent, then fills the seven that
// kInsert also writes. Keep these values in step with kInsert and rowValues(), so that the event
// describes the row.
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

void BareInsert(benchmark::State& state, bool waitForDisk)
{
    Clinic& c = clinic(waitForDisk);
    for (auto _ : state) {
        // The suffix marks which benchmark made the row. With synchronous FULL and all repetitions
        // run in order, the bare inserts use P1-BARE to P2500-BARE and the commits with events go
        // on from P2501-SYNC.
        const QString number = QStringLiteral("P%1-BARE").arg(++c.next);
        c.db->transaction([&](Database& tx) { tx.execute(kInsert, rowValues(number)); });
    }
    state.SetItemsProcessed(state.iterations());
}

void CommitWithEvent(benchmark::State& state, bool waitForDisk)
{
    Clinic& c = clinic(waitForDisk);
    for (auto _ : state) {
        const QString number = QStringLiteral("P%1-SYNC").arg(++c.next);
        // The store receives two callbacks: one supplies the event payload, the other writes the
        // patient row and returns the int named in the template argument. Both ignore the version.
        // Building the payload is inside the timed loop, so its cost counts towards the commit
        // with its event.
        c.store->commitMutationWithEvents<int>(
            SyncAction::upsert, number, SyncEntityType::patient,
            [&](const int&, const SyncVersion&) { return payloadFor(number); },
            [&](Database& tx, const SyncVersion&) {
                // The insert goes through the tx handed to the callback and opens no transaction
                // of its own here.
                tx.execute(kInsert, rowValues(number));
                return 1;
            });
    }
    state.SetItemsProcessed(state.iterations());
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            if (run.error_occurred)
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // With several repetitions only the median is kept. A benchmark run once has no
            // median, so its single result is used instead.
            if (median || (run.run_type == Run::RT_Iteration && run.repetitions <= 1))
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv)
{
    // Five repetitions of each; the medians are compared.
    for (bool waitForDisk : {true, false})
        for (bool withEvent : {false, true}) {
            // Gives names such as bare_patient_insert/synchronous_full; the part from the slash on
            // is what main later appends when it looks up the times.
            const std::string name = std::string(withEvent ? "patient_commit_with_event" : "bare_patient_insert")
                                     + (waitForDisk ? "/synchronous_full" : "/synchronous_off");
            // waitForDisk is bound as the extra argument of the chosen function. Runs that wait
            // for the disk get 500 iterations, the others 5,000. Real time is used because waiting
            // for the disk takes hardly any processor time and would otherwise barely show.
            benchmark::RegisterBenchmark(name.c_str(), withEvent ? CommitWithEvent : BareInsert, waitForDisk)
                ->Iterations(waitForDisk ? 500 : 5000)
                ->Repetitions(5)
                ->ReportAggregatesOnly(true)
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\ncommits per second, medians of 5 repetitions (target: with event >= 0.4x bare):\n");
    for (const char* config : {"/synchronous_full", "/synchronous_off"}) {
        const auto bare = reporter.times.find(std::string("bare_patient_insert") + config);
        const auto sync = reporter.times.find(std::string("patient_commit_with_event") + config);
        // A pair is passed over when either half has no time, for example after a command-line
        // filter, and a zero time is kept out of the division.
        if (bare == reporter.times.end() || sync == reporter.times.end() || sync->second <= 0)
            continue;
        // With 250 us bare and 500 us with the event, the rates are 4000/s and 2000/s, so the
        // ratio is 0.50 and the line ends in "ok".
        const double ratio = bare->second / sync->second;  // the commit's rate over the bare rate
        // config + 1 skips the leading slash, and 1e6 turns microseconds per commit into commits
        // per second.
        std::printf("  %-18s bare insert %8.0f/s, with event %8.0f/s: %.2fx %s\n", config + 1, 1e6 / bare->second,
                    1e6 / sync->second, ratio, ratio >= 0.4 ? "ok" : "UNDER");
    }
    return 0;
}
