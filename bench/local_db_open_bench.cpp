// What opening the clinic database costs: the first run of a device (key minted in secure
// storage, file created with the clinic schema, encryption proved), a reopen with the stored key
// (the ensure steps of every open included), and the conversion of
// an older build's plaintext clinic of 20,000 patients (copy, rekey, two row counts, swap). Each
// open derives the passphrase twice (the open and the proof's wrong-key probe), so key
// derivation, about 0.2 s each time, dominates the opens.

#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "runtime/clock.h"
#include "services/clinical_data_root.h"
#include "services/desktop_database_encryption.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <benchmark/benchmark.h>

#include "bench_device.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QTemporaryDir>

#include <map>

namespace {

using bench_device::Device;

void BM_FirstRunOpen(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto device = std::make_unique<Device>();
        auto service = device->service();
        state.ResumeTiming();
        service->init();
        state.PauseTiming();
        service->database()->close();
        service.reset();
        device.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstRunOpen)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Reopen(benchmark::State& state)
{
    Device device;
    {
        auto first = device.service();
        first->init();
        first->database()->close();
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto service = device.service();
        state.ResumeTiming();
        service->init();
        state.PauseTiming();
        service->database()->close();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Reopen)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ConvertPlaintextClinic(benchmark::State& state)
{
    const int rows = int(state.range(0));
    const SecureBuffer key(QByteArrayView("5d0c8a4e-1b7f-4c2a-9e3d-6f8b2a1c0d94"));
    qint64 bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        DatabaseFactory factory;
        const QString path = dir.path() + QStringLiteral("/clinic_local.db");
        {
            DatabaseOpenOptions o;
            o.singleInstance = false;
            auto db = factory.open(path, std::move(o));
            db->execute(QStringLiteral("CREATE TABLE patients (id INTEGER PRIMARY KEY, patient_name TEXT, "
                                       "mobile_number TEXT, address TEXT)"));
            db->transaction([&](Database& tx) {
                for (int i = 0; i < rows; ++i)
                    tx.execute(QStringLiteral("INSERT INTO patients (patient_name, mobile_number, address) "
                                              "VALUES (?1, ?2, ?3)"),
                               {QStringLiteral("Patient %1 Sharma").arg(i), QStringLiteral("98%1").arg(i, 8, 10, QChar(u'0')),
                                QString(160, u'x')});
            });
            db->close();
        }
        bytes = QFileInfo(path).size();
        state.ResumeTiming();
        const auto report = DesktopDatabaseEncryption::migrateIfPlaintext(factory, key, path, Clock::system());
        if (report.outcome != PlaintextMigrationOutcome::migrated || report.totalRowsMigrated() != rows)
            state.SkipWithError("conversion failed");
    }
    state.counters["file_MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_ConvertPlaintextClinic)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
