// Start to the first painted frame of the access gate: a new database service, window and
// start-up over a clinic that already exists (empty, and of 100,000 patients; the page cache is
// warm after the first round), measured from the start of main to the gate's first frame, next
// to the cost of one key derivation of the clinic file (PBKDF2-HMAC-SHA-512, 256,000 rounds)
// timed between the starts of the same run, and next to a minimal Qt window's first frame.
// "beyond_kdf_ms" is the median start less the median key derivation. The open of an existing
// clinic derives nothing once its page key is kept in the keyring (the first start of this
// bench's clinic derives it once), and its encryption proof opens under a wrong raw key, so a
// start now takes less than one derivation and "beyond_kdf_ms" may be negative.
//
// Run by hand: startup_bench [--benchmark_filter=...]

#include "bench_device.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "app/registry_runtime_wiring.h"
#include "app/compose.h"
#include "app/halvyra_main.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/media/clinical_media_store.h"
#include "services/security/device_crypto_unavailable.h"
#include "services/security/device_key_gateway.h"
#include "storage/cipher_key_spec.h"
#include "storage/cipher_settings.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "storage/page_cipher.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMainWindow>
#include <QMutex>
#include <QTemporaryDir>

#include <algorithm>
#include <map>
#include <vector>

namespace {

using bench_device::MemorySecureStorage;


using bench_device::Device;

// One start; the milliseconds from main's start to the gate's first painted frame.
double startOnce(Device& device, bool& ok)
{
    std::shared_ptr<LocalDbService> service;
    RegistryRuntimeHolders holders;
    double ms = -1;
    {
        QMainWindow window;
        const Platform platform = bench_device::programPlatform(&window, device.dependencies(), device.secure, &holders);
        auto* main = new HalvyraMain(&window, {});
        QEventLoop loop;
        // The gate may paint before the start-up's own answer arrives: its frame is the end.
        bool painted = false;
        QObject::connect(main, &HalvyraMain::gatePainted, &loop, [&] {
            painted = true;
            loop.quit();
        });
        QObject::connect(main, &HalvyraMain::finished, &loop, [&](AppStartupDisposition d) {
            if (d != AppStartupDisposition::clinical)
                loop.quit();
        });
        QElapsedTimer timer;
        timer.start();
        main->showSplash();
        std::unique_ptr<ClinicServices> services = compose(platform);
        service = services->sharedDatabase();
        main->start(std::move(services));
        window.show();
        loop.exec();
        ms = double(timer.nsecsElapsed()) / 1e6;
        ok = painted;
    }
    ClinicalMediaStore::bind(nullptr);
    if (service->database())
        service->database()->close();
    return ms;
}

Device& clinicOf(int patients)
{
    static std::map<int, Device*> devices;
    if (auto it = devices.find(patients); it != devices.end())
        return *it->second;
    auto* d = new Device;
    bool ok = false;
    startOnce(*d, ok);  // first run: key minted, file created
    auto service = d->service();
    service->init();
    for (int base = 0; base < patients; base += 5000)
        service->database()->transaction([&](Database& tx) {
            for (int i = base; i < std::min(patients, base + 5000); ++i)
                tx.execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name, mobile_number, created_at, "
                                          "updated_at) VALUES (?1, ?2, ?3, ?4, ?4)"),
                           {QStringLiteral("P%1").arg(i + 1), QStringLiteral("Patient %1 Sharma").arg(i),
                            QStringLiteral("91%1").arg(9000000000LL + i), QStringLiteral("2026-01-01T00:00:00.000Z")});
        });
    service->database()->close();
    devices[patients] = d;
    return *d;
}

double oneKeyDerivationMs()
{
    static const std::optional<CipherKeySpec> key = CipherKeySpec::parse("a clinic passphrase of usual length");
    const QByteArray salt(CipherSettings::saltSize, '\x5a');
    QElapsedTimer timer;
    timer.start();
    benchmark::DoNotOptimize(PageCipher::create(CipherSettings::forCompat(4), *key, salt));
    return double(timer.nsecsElapsed()) / 1e6;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_StartToGateFrame(benchmark::State& state)
{
    Device& device = clinicOf(int(state.range(0)));
    bool ok = false;
    startOnce(device, ok);  // warms the page cache; the first start also finishes the open's one-time steps
    startOnce(device, ok);
    std::vector<double> starts, derivations;
    for (auto _ : state) {
        const double ms = startOnce(device, ok);
        if (!ok) {
            state.SkipWithError("start-up did not reach the gate");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
        starts.push_back(ms);
        state.PauseTiming();
        derivations.push_back(oneKeyDerivationMs());
        state.ResumeTiming();
    }
    state.counters["start_ms"] = median(starts);
    state.counters["key_derivation_ms"] = median(derivations);
    state.counters["beyond_kdf_ms"] = median(starts) - median(derivations);
}
BENCHMARK(BM_StartToGateFrame)->Arg(0)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

// The open of the clinic by the database service alone (key, file, schema check, the open's
// national-ID reduction), a new service each time over the same clinic, beside one key derivation.
// Before the reduction kept its marks, every open read every patient row for it.
void BM_ServiceOpen(benchmark::State& state)
{
    Device& device = clinicOf(int(state.range(0)));
    std::vector<double> opens;
    for (auto _ : state) {
        auto service = device.service();
        QElapsedTimer timer;
        timer.start();
        service->init();
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        state.SetIterationTime(ms / 1000.0);
        opens.push_back(ms);
        state.PauseTiming();
        ClinicalMediaStore::bind(nullptr);
        if (service->database())
            service->database()->close();
        state.ResumeTiming();
    }
    state.counters["open_ms"] = median(opens);
    state.counters["key_derivation_ms"] = oneKeyDerivationMs();
}
BENCHMARK(BM_ServiceOpen)->Arg(0)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

// The reference: a window of the same size with one label, from creation to its first frame.
class FirstFrame final : public QLabel {
public:
    using QLabel::QLabel;
    QEventLoop* loop = nullptr;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QLabel::paintEvent(event);
        if (loop)
            loop->quit();
    }
};

void BM_MinimalWindowFirstFrame(benchmark::State& state)
{
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        QMainWindow window;
        window.resize(1200, 800);
        auto* label = new FirstFrame(QStringLiteral("Halvyra"));
        QEventLoop loop;
        label->loop = &loop;
        window.setCentralWidget(label);
        window.show();
        loop.exec();
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_MinimalWindowFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

void BM_OneKeyDerivation(benchmark::State& state)
{
    const std::optional<CipherKeySpec> key = CipherKeySpec::parse("a clinic passphrase of usual length");
    const QByteArray salt(CipherSettings::saltSize, '\x5a');
    for (auto _ : state)
        benchmark::DoNotOptimize(PageCipher::create(CipherSettings::forCompat(4), *key, salt));
}
BENCHMARK(BM_OneKeyDerivation)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
