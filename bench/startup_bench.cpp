// Cold start to the first painted frame of the access gate: a new database service, window and
// start-up over a clinic of 10,000 patients that already exists (the page cache is warm after
// the first round), measured from the start of main to the gate's first frame, next to the cost
// of one key derivation of the clinic file (PBKDF2-HMAC-SHA-512, 256,000 rounds). The open of an
// existing clinic derives the passphrase's key once, and its encryption proof once more.

#include "bench_device.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "registry_runtime_wiring.h"
#include "screens/halvyra_main.h"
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
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMainWindow>
#include <QMutex>
#include <QTemporaryDir>

#include <map>

namespace {

using bench_device::MemorySecureStorage;

// No hardware-backed keys: the start degrades, as on a machine without a TPM.
class NoDeviceKeys final : public DeviceKeyGateway {
public:
    DeviceCryptoCapabilities capabilities() override { return {}; }
    DevicePublicKeyBundle ensureKeyBundle() override { throw DeviceCryptoUnavailable(QStringLiteral("none")); }
    QByteArray signDeviceMessage(QByteArrayView) override { throw DeviceCryptoUnavailable(QStringLiteral("none")); }
    UserPresenceSignature signWithUserPresence(QByteArrayView, const QString&, std::chrono::microseconds) override
    {
        throw DeviceCryptoUnavailable(QStringLiteral("none"));
    }
    EphemeralAgreement deriveEphemeralSharedSecret(QByteArrayView) override
    {
        throw DeviceCryptoUnavailable(QStringLiteral("none"));
    }
    SecureBuffer deriveStaticSharedSecret(QByteArrayView) override { throw DeviceCryptoUnavailable(QStringLiteral("none")); }
};

using bench_device::Device;

// One start; the milliseconds from main's start to the gate's first painted frame.
double startOnce(Device& device, bool& ok)
{
    auto service = device.service();
    RegistryRuntimeHolders holders;
    double ms = -1;
    {
        QMainWindow window;
        HalvyraMain::Options options;
        options.database = service.get();
        options.secureStorage = device.secure;
        options.deviceKeys = std::make_shared<NoDeviceKeys>();
        options.registry = SupabaseConfig{};
        options.registryHolders = &holders;
        auto* main = new HalvyraMain(&window, std::move(options));
        QEventLoop loop;
        QObject::connect(main, &HalvyraMain::gatePainted, &loop, &QEventLoop::quit);
        QObject::connect(main, &HalvyraMain::finished, &loop, [&](AppStartupDisposition d) {
            if (d != AppStartupDisposition::clinical)
                loop.quit();
        });
        QElapsedTimer timer;
        timer.start();
        main->start();
        window.show();
        loop.exec();
        ms = double(timer.nsecsElapsed()) / 1e6;
        ok = main->disposition() == AppStartupDisposition::clinical;
    }
    ClinicalMediaStore::bind(nullptr);
    if (service->database())
        service->database()->close();
    return ms;
}

Device& clinicOf10000()
{
    static Device* device = [] {
        auto* d = new Device;
        bool ok = false;
        startOnce(*d, ok);  // first run: key minted, file created
        auto service = d->service();
        service->init();
        service->database()->transaction([](Database& tx) {
            for (int i = 0; i < 10'000; ++i)
                tx.execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name, mobile_number, created_at, "
                                          "updated_at) VALUES (?1, ?2, ?3, ?4, ?4)"),
                           {QStringLiteral("P%1").arg(i + 1), QStringLiteral("Patient %1 Sharma").arg(i),
                            QStringLiteral("91%1").arg(9000000000LL + i), QStringLiteral("2026-01-01T00:00:00.000Z")});
        });
        service->database()->close();
        return d;
    }();
    return *device;
}

void BM_ColdStartToGateFrame(benchmark::State& state)
{
    Device& device = clinicOf10000();
    bool ok = false;
    startOnce(device, ok);  // warms the page cache
    for (auto _ : state) {
        const double ms = startOnce(device, ok);
        if (!ok)
            state.SkipWithError("start-up did not reach the gate");
        state.SetIterationTime(ms / 1000.0);
    }
}
BENCHMARK(BM_ColdStartToGateFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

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
