// Sealing and opening a 10 MiB photo in the sealed media store, beside the two references of
// the same run on the same bytes: a plain file copy (written, flushed to disk and read back the
// same way) and raw AES-256-GCM (one-shot, in memory). Throughput is bytes of plaintext per
// second.
//
//   seal_in_memory / raw_gcm_encrypt      the store's format overhead over the bare cipher
//   open_in_memory / raw_gcm_decrypt
//   write_sealed_file / write_plain_file  durable write (temporary sibling, fsync, rename) vs a
//                                         plain write with fsync
//   read_sealed_file / read_plain_file    readFile (streamed, 64 KiB chunks) vs QFile::readAll

#include "runtime/secure_random.h"
#include "services/media/clinical_media_environment.h"
#include "services/media/clinical_media_store.h"
#include "services/security/crypto_primitives.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

namespace {
// 10,485,760 bytes, the plaintext size behind every throughput figure.
constexpr qsizetype kPhotoBytes = 10 * 1024 * 1024;
// Serves both as the path below the temporary folder and as the name the photo is sealed under, so
// sealing and opening must pass the same value.
const QString kRel = QStringLiteral("CLINIC1/P1/2026-12-15/images/photo.jpg");

// Keeps the media key in memory and gives fixed answers: changes are admitted, and no binding
// transition or restore is pending. The constant identity and generation show the store one
// unchanging database.
class BenchEnvironment : public ClinicalMediaEnvironment {
public:
    std::optional<QString> readMediaKeyText() override { return key; }
    void storeMediaKeyText(const QString& base64) override { key = base64; }
    bool admitsClinicalMediaMutations() override { return true; }
    bool tenantBindingTransitionActive() override { return false; }
    bool awaitsRestoreRecovery() override { return false; }
    std::uintptr_t databaseHandleIdentity() override { return 1; }
    std::uint64_t readBindingGeneration() override { return 1; }
    // Empty until the store saves a key through storeMediaKeyText.
    std::optional<QString> key;
};

struct Fixture {
    // The members below are initialised before this body runs. The environment is bound first
    // because prepareForRead works on the bound store.
    Fixture()
    {
        ClinicalMediaStore::bind(std::make_shared<BenchEnvironment>());
        ClinicalMediaStore::prepareForRead();
    }
    QByteArray photo = SecureRandom::bytes(kPhotoBytes);
    // Key and nonce for the raw cipher runs only, at the sizes AES-256-GCM takes: 32 and 12 bytes.
    // The store gets its key through the environment.
    QByteArray key = SecureRandom::bytes(32);
    QByteArray nonce = SecureRandom::bytes(12);
    QTemporaryDir dir;
};

Fixture& fixture()
{
    // Built on first use and shared by the benchmarks; its destruction at exit removes the
    // temporary folder.
    static Fixture f;
    return f;
}

// Call it after the loop, when the iteration count is final. Ten iterations report 104,857,600
// bytes, whatever the sealed size.
void done(benchmark::State& state) { state.SetBytesProcessed(state.iterations() * kPhotoBytes); }

void seal_in_memory(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(ClinicalMediaStore::seal(kRel, fixture().photo));
    done(state);
}

void raw_gcm_encrypt(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(CryptoPrimitives::aes256GcmEncrypt(f.key, f.nonce, kRel.toUtf8(), f.photo));
    done(state);
}

void open_in_memory(benchmark::State& state)
{
    // Sealed once ahead of the loop, so only opening is timed.
    const QByteArray sealed = ClinicalMediaStore::seal(kRel, fixture().photo);
    for (auto _ : state)
        benchmark::DoNotOptimize(ClinicalMediaStore::open(kRel, sealed));
    done(state);
}

void raw_gcm_decrypt(benchmark::State& state)
{
    auto& f = fixture();
    const auto sealed = CryptoPrimitives::aes256GcmEncrypt(f.key, f.nonce, kRel.toUtf8(), f.photo);
    for (auto _ : state)
        benchmark::DoNotOptimize(CryptoPrimitives::aes256GcmDecrypt(f.key, f.nonce, kRel.toUtf8(), sealed.ciphertext, sealed.tag));
    done(state);
}

void write_sealed_file(benchmark::State& state)
{
    const QString file = fixture().dir.filePath(kRel);
    for (auto _ : state)
        ClinicalMediaStore::writeFile(file, kRel, fixture().photo);
    done(state);
}

void write_plain_file(benchmark::State& state)
{
    const QString file = fixture().dir.filePath("plain.jpg");
    for (auto _ : state) {
        QFile f(file);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(fixture().photo);
        // Moves QFile's own buffer to the kernel; fsync cannot reach bytes still held in the
        // process.
        f.flush();
        ::fsync(f.handle());
    }
    done(state);
}

void read_sealed_file(benchmark::State& state)
{
    const QString file = fixture().dir.filePath(kRel);
    // Writes its own input, so this benchmark also works when a filter leaves the write benchmarks
    // out.
    ClinicalMediaStore::writeFile(file, kRel, fixture().photo);
    for (auto _ : state)
        benchmark::DoNotOptimize(ClinicalMediaStore::readFile(file, kRel));
    done(state);
}

void read_plain_file(benchmark::State& state)
{
    const QString file = fixture().dir.filePath("plain.jpg");
    {
        // The scope closes the file, and so flushes it, before the first read.
        QFile f(file);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(fixture().photo);
    }
    for (auto _ : state) {
        // Opened anew in each iteration, since readFile is also given just a path.
        QFile f(file);
        f.open(QIODevice::ReadOnly);
        benchmark::DoNotOptimize(f.readAll());
    }
    done(state);
}

BENCHMARK(seal_in_memory)->Unit(benchmark::kMillisecond);
BENCHMARK(raw_gcm_encrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(open_in_memory)->Unit(benchmark::kMillisecond);
BENCHMARK(raw_gcm_decrypt)->Unit(benchmark::kMillisecond);
// The file benchmarks use wall-clock time: waiting for the disk takes hardly any CPU time, and
// throughput based on that would come out far too high.
BENCHMARK(write_sealed_file)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(write_plain_file)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(read_sealed_file)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(read_plain_file)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
