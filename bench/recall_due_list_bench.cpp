// The recall due list over 10,000 patients, 20,000 problem-list conditions and 60,000
// appointments in the encrypted clinic database, beside one bare SQL pass over the same three
// tables in the same run. The due list's counter "max_gap_ms" is the longest stretch of work
// between two turns its pacer gave back to the event loop.

#include "bench_device.h"

#include "services/local_db/local_db_record_families.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/outreach/messaging_limits_store.h"
#include "services/outreach/recall_service.h"
#include "services/patients/patient_row_sql.h"
#include "services/perf/cooperative_pacer.h"
#include "storage/database.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

// The counts are whole multiples of the patient count and owners are picked by i % kPatients, so
// each patient gets exactly two conditions and six appointments. Changing one constant to a
// non-multiple makes the load uneven.
constexpr int kPatients = 10'000;
constexpr int kConditions = 20'000;
constexpr int kAppointments = 60'000;

// Holds the seeded database for the whole run. The service is declared after the device it comes
// from, so it is destroyed first.
struct Clinic {
    bench_device::Device device;
    std::unique_ptr<LocalDbService> service;

    // Binds the clinic first, then seeds the tables, then stores the recall rules. The rows are
    // derived from the loop index alone, so apart from what init and the device set up, every run
    // measures the same data.
    Clinic()
    {
        service = device.service();
        service->init();
        TenantBindingRecord binding;
        binding.clinicCode = QStringLiteral("CLINIC7");
        binding.tenantNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
        binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
        service->tenantBindingRecords().write(binding);
        // The setting takes its value from the binding record just written, so the two name the
        // same tenant namespace.
        service->saveSetting(QStringLiteral("local_data_tenant_namespace"), *binding.tenantNamespace);
        static const char* const tags[] = {"Diabetes", "Hypertension", "Asthma", "Obesity"};
        static const char* const statuses[] = {"done", "arrived", "no_show", "cancelled", "scheduled", "done"};
        // All 90,000 inserts share one transaction, which spares a commit per row.
        service->database()->transaction([&](Database& tx) {
            // The index is folded into fields that stay valid: years 1950 to 1999, months 01 to
            // 09, days 10 to 19. Patient 57, for example, is born 1957-04-17 and has the mobile
            // number 9800000057.
            for (int i = 0; i < kPatients; ++i)
                tx.execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name, mobile_number, date_of_birth, "
                                          "created_at, updated_at) VALUES (?, ?, ?, ?, '2024-01-01T00:00:00.000Z', "
                                          "'2024-01-01T00:00:00.000Z')"),
                           {QStringLiteral("P%1").arg(i), QStringLiteral("Patient %1").arg(i),
                            QStringLiteral("98%1").arg(i, 8, 10, QLatin1Char('0')),
                            QStringLiteral("19%1-0%2-1%3").arg(50 + i % 50).arg(1 + i % 9).arg(i % 10)});
            // Patient P3 owns c3 and c10003. As 10,000 is divisible by 4, both land on the same
            // tag, so a patient's two conditions always carry one label.
            for (int i = 0; i < kConditions; ++i) {
                const QString id = QStringLiteral("c%1").arg(i);
                const QString patient = QStringLiteral("P%1").arg(i % kPatients);
                // One arg call with three values fills the template in a single pass; %3 occurs
                // twice, so label and tag are the same text.
                const QString json = QStringLiteral("{\"id\":\"%1\",\"patient_id\":\"%2\",\"label\":\"%3\",\"tag\":\"%3\","
                                                    "\"onset\":\"\",\"status\":\"active\",\"recorded_at\":"
                                                    "\"2024-01-01T00:00:00.000Z\",\"recorded_by\":\"\"}")
                                         .arg(id, patient, QString::fromLatin1(tags[i % 4]));
                tx.execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, "
                                          "file_content, created_at) VALUES (?, ?, '', 'condition', 'condition', ?, "
                                          "'2024-01-01T00:00:00.000Z')"),
                           {id, patient, json});
            }
            // Patient P0 owns a0, a10000, a20000 and so on: 2025-01-01 done, 2025-05-05 scheduled,
            // 2025-09-09 no_show, after which the three statuses repeat on later days. The
            // two-digit padding keeps the date text sorting in calendar order, which the ORDER BY
            // of the bare pass relies on.
            for (int i = 0; i < kAppointments; ++i)
                tx.execute(QStringLiteral("INSERT INTO appointments (id, patient_id, appointment_date, status) VALUES (?, ?, ?, ?)"),
                           {QStringLiteral("a%1").arg(i), QStringLiteral("P%1").arg(i % kPatients),
                            QStringLiteral("2025-%1-%2").arg(1 + i % 12, 2, 10, QLatin1Char('0')).arg(1 + i % 28, 2, 10, QLatin1Char('0')),
                            QString::fromLatin1(statuses[i % 6])});
        });
        QList<RecallRule> rules = RecallEngine::defaults();
        // Iterates by reference so that the copy replaces the element in the list; by value, the
        // unchanged defaults would be encoded below.
        for (RecallRule& r : rules)
            r = r.copyWith(true);
        PatientRowSql::putSetting(*service->database(), MessagingLimitsStore::kRecallRulesKey, RecallRule::encode(rules));
    }
};

Clinic& clinic()
{
    // Built on the first call and shared by the benchmarks. Each of them fetches it before its
    // timed loop, so seeding is never part of a measurement, even when the library runs a function
    // several times to find its iteration count.
    static Clinic c;
    return c;
}

void BM_DueListResult(benchmark::State& state)
{
    Clinic& c = clinic();
    QElapsedTimer wall;
    // Both values are microseconds on the wall timer.
    std::int64_t maxGap = 0;
    std::int64_t lastTurn = 0;
    RecallService::Dependencies deps;
    deps.limits = &c.service->records().messagingLimits();
    deps.captureBinding = [&] { return c.service->records().captureBinding(); };
    // The hooks capture the timer and counters by reference, so those are declared before the
    // service that uses them and outlive it.
    deps.pacer = [&] {
        return std::make_unique<CooperativePacer>(CooperativePacer::MicrosSource([&] { return wall.nsecsElapsed() / 1000; }), [&] {
            // The stretch is closed before yielding and the next one opened after it, so time
            // spent handling events is not counted as work. If the last turn ended at 2,000 and
            // this one starts at 10,000, the gap is 8,000, or 8 ms.
            const std::int64_t now = wall.nsecsElapsed() / 1000;
            maxGap = std::max(maxGap, now - lastTurn);
            CooperativePacer::yieldOneTurn();
            lastTurn = wall.nsecsElapsed() / 1000;
        });
    };
    RecallService recall(std::move(deps));
    std::size_t due = 0;
    for (auto _ : state) {
        // The timer and lastTurn must be reset together: a stale lastTurn against a restarted
        // timer would give negative gaps. maxGap is kept, so it covers all iterations.
        wall.start();
        lastTurn = 0;
        const RecallDueReadResult r = recall.dueListResult(*c.service->records().captureBinding());
        if (!r.isExact())
            state.SkipWithError("due list not exact");
        due = r.items.size();
        benchmark::DoNotOptimize(due);
    }
    state.counters["due"] = double(due);
    state.counters["max_gap_ms"] = double(maxGap) / 1000.0;
}
BENCHMARK(BM_DueListResult)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// As the screen runs it: on the thread pool, while the event loop of this (the UI) thread runs a
// 1 ms timer; "ui_max_gap_ms" is the longest wait between two of its ticks.
void BM_DueListOffTheUiThread(benchmark::State& state)
{
    Clinic& c = clinic();
    double worst = 0;
    for (auto _ : state) {
        QEventLoop loop;
        QElapsedTimer tick;
        tick.start();
        std::int64_t gap = 0;
        QTimer timer;
        timer.setInterval(1);
        // Runs on this thread. Each tick records the nanoseconds since the previous one and
        // restarts the timer, so a blocked event loop shows up as one large gap.
        QObject::connect(&timer, &QTimer::timeout, [&] {
            gap = std::max<std::int64_t>(gap, tick.nsecsElapsed());
            tick.restart();
        });
        timer.start();
        QFutureWatcher<RecallDueReadResult> watcher;
        // Connected before setFuture, so that a quickly finished future cannot slip past and leave
        // the loop running forever.
        QObject::connect(&watcher, &QFutureWatcher<RecallDueReadResult>::finished, &loop, &QEventLoop::quit);
        // Uses the recall service the clinic's records provide, not one built here with a
        // measuring pacer.
        watcher.setFuture(QtConcurrent::run([&c] {
            return c.service->records().recall().dueListResult(*c.service->records().captureBinding());
        }));
        loop.exec();
        if (!watcher.result().isExact())
            state.SkipWithError("due list not exact");
        worst = std::max(worst, double(gap) / 1e6);
    }
    state.counters["ui_max_gap_ms"] = worst;
}
BENCHMARK(BM_DueListOffTheUiThread)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The baseline fetches the rows of the three tables and derives nothing from them. Row counts are
// summed only to give the optimiser a result it must keep.
void BM_BareSqlPass(benchmark::State& state)
{
    Database& db = *clinic().service->database();
    for (auto _ : state) {
        qint64 n = 0;
        n += db.query(QStringLiteral("SELECT id, patient_number, patient_name, mobile_number, date_of_birth FROM patients "
                                     "WHERE deleted_at IS NULL")).size();
        n += db.query(QStringLiteral("SELECT id, patient_id, appointment_date, status FROM appointments WHERE deleted_at IS NULL "
                                     "ORDER BY appointment_date, id")).size();
        n += db.query(QStringLiteral("SELECT id, patient_id, file_content, created_at FROM local_documents WHERE doc_type = "
                                     "'condition' AND deleted_at IS NULL")).size();
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_BareSqlPass)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The due list and the bare pass in turn (A B A B ...), so that each pair's ratio holds while
// the machine's speed drifts: medians of both, of the ratios, and the due list's longest stretch
// of work between two turns of the event loop.
void BM_DueListBesideBareSql(benchmark::State& state)
{
    Clinic& c = clinic();
    Database& db = *c.service->database();
    QElapsedTimer wall;
    std::int64_t maxGap = 0;
    std::int64_t lastTurn = 0;
    RecallService::Dependencies deps;
    deps.limits = &c.service->records().messagingLimits();
    deps.captureBinding = [&] { return c.service->records().captureBinding(); };
    deps.pacer = [&] {
        return std::make_unique<CooperativePacer>(CooperativePacer::MicrosSource([&] { return wall.nsecsElapsed() / 1000; }), [&] {
            const std::int64_t now = wall.nsecsElapsed() / 1000;
            maxGap = std::max(maxGap, now - lastTurn);
            CooperativePacer::yieldOneTurn();
            lastTurn = wall.nsecsElapsed() / 1000;
        });
    };
    RecallService recall(std::move(deps));
    std::vector<double> ours, bare, ratios;
    for (auto _ : state) {
        wall.start();
        lastTurn = 0;
        const RecallDueReadResult r = recall.dueListResult(*c.service->records().captureBinding());
        const std::int64_t end = wall.nsecsElapsed() / 1000;
        // No yield closes the final stretch, from the last turn to the return, so it is added
        // here. If the pacer never yielded, this is the whole run.
        maxGap = std::max(maxGap, end - lastTurn);
        const double a = double(wall.nsecsElapsed()) / 1e6;
        if (!r.isExact())
            state.SkipWithError("due list not exact");
        // A separate timer, started after the due list is checked, keeps that check out of both
        // sides' times.
        QElapsedTimer t;
        t.start();
        qint64 n = 0;
        n += db.query(QStringLiteral("SELECT id, patient_number, patient_name, mobile_number, date_of_birth FROM patients "
                                     "WHERE deleted_at IS NULL")).size();
        n += db.query(QStringLiteral("SELECT id, patient_id, appointment_date, status FROM appointments WHERE deleted_at IS NULL "
                                     "ORDER BY appointment_date, id")).size();
        n += db.query(QStringLiteral("SELECT id, patient_id, file_content, created_at FROM local_documents WHERE doc_type = "
                                     "'condition' AND deleted_at IS NULL")).size();
        benchmark::DoNotOptimize(n);
        const double b = double(t.nsecsElapsed()) / 1e6;
        ours.push_back(a);
        bare.push_back(b);
        // The ratio is taken within the pair: 200 ms over 100 ms and, on a slower moment, 300 over
        // 150 both give 2.
        ratios.push_back(a / b);
    }
    // Takes a copy, so sorting leaves the recorded order alone. With 15 samples it picks index 7,
    // the true middle.
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["due_list_ms"] = median(ours);
    state.counters["bare_ms"] = median(bare);
    state.counters["ratio"] = median(ratios);
    state.counters["max_gap_ms"] = double(maxGap) / 1000.0;
}
// A fixed count gives the medians a known, odd number of samples instead of one chosen by elapsed
// time.
BENCHMARK(BM_DueListBesideBareSql)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

int main(int argc, char** argv)
{
    // The application object has to exist before any benchmark runs, since they turn Qt event
    // loops.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
