// What sealing costs: raw AES-256-GCM against a drive-v4 object of the same payload
// (canonical JSON, base64url, HKDF, the commitment check and the worker hand-over on
// top), a backup record, and the P-256 operations of the device keys. Measured in
// the same run so that the ratios (format overhead per byte) can be read directly.
#include "services/security/active_epoch_key.h"
#include "services/security/backup_record_cipher.h"
#include "services/security/crypto_key_derivation.h"
#include "services/security/crypto_primitives.h"
#include "services/security/drive_object_crypto.h"
#include "services/security/key_envelope_v2_codec.h"
#include "services/security/p256_ecdsa.h"
#include "services/security/p256_key_agreement.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

namespace {
// The instance is built on the first call and then shared by reference, so later callers pay no
// construction cost.
const PointyCastleProtocolV2Crypto& crypto()
{
    static const PointyCastleProtocolV2Crypto c;
    return c;
}

// The commitment is computed from the same 32 key bytes that go into the object, so key and
// commitment agree. Seal and open each build their key here before their loop, which keeps this
// work out of the timing.
ActiveEpochKey epochKey()
{
    const QByteArray key(32, '\x07');
    return ActiveEpochKey(QStringLiteral("3f2b8c1e-5d4a-4e6f-9a7b-0c1d2e3f4a5b"), 7, key, epochKeyCommitment(key, crypto()));
}

// Sizes matter here: AES-256 takes a 32-byte key, and 12 bytes is the standard GCM nonce length.
const QByteArray kKey(32, 'k');
const QByteArray kNonce(12, 'n');
// A P-256 private scalar must lie between 1 and the group order less one. Repeated 0x11 bytes meet
// that, since the order begins with 0xFF bytes.
const QByteArray kScalar(32, '\x11');
}  // namespace

static void BM_GcmEncrypt(benchmark::State& state)
{
    const QByteArray plaintext(state.range(0), 'p');
    for (auto _ : state)
        benchmark::DoNotOptimize(CryptoPrimitives::aes256GcmEncrypt(kKey, kNonce, {}, plaintext));
    // Only payload bytes count: 10 iterations at 1 << 20 report 10 MiB, whatever the output's
    // length.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Seal and open use these same three sizes (65,535 bytes, 1 MiB, 32 MiB), so rows can be divided
// size by size.
BENCHMARK(BM_GcmEncrypt)->Arg(65'535)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

static void BM_DriveObjectSeal(benchmark::State& state)
{
    const DriveObjectCrypto drive;
    const ActiveEpochKey key = epochKey();
    const QByteArray plaintext(state.range(0), 'p');
    for (auto _ : state)
        benchmark::DoNotOptimize(drive.seal(key, DriveObjectKind::segment, QStringLiteral("segments/1"), plaintext));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Wall time is used because CPU time of the calling thread would miss work done on a worker.
BENCHMARK(BM_DriveObjectSeal)->Arg(65'535)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_DriveObjectOpen(benchmark::State& state)
{
    const DriveObjectCrypto drive;
    const ActiveEpochKey key = epochKey();
    // Sealed once, outside the loop, with the key, kind and name that open is given below.
    const QByteArray sealed =
        drive.seal(key, DriveObjectKind::segment, QStringLiteral("segments/1"), QByteArray(state.range(0), 'p'));
    for (auto _ : state)
        benchmark::DoNotOptimize(drive.open(sealed, key, DriveObjectKind::segment, QStringLiteral("segments/1")));
    // Counts the payload, not the longer sealed text, so the rate compares directly with sealing.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DriveObjectOpen)->Arg(65'535)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_BackupRecordEncrypt(benchmark::State& state)
{
    BackupRecordCipher cipher;
    // One byte more than 256 KiB (262,144 + 1).
    const QByteArray record(262'145, 'r');
    for (auto _ : state)
        benchmark::DoNotOptimize(cipher.transform("aad", record, true, kKey, kNonce));
    state.SetBytesProcessed(state.iterations() * record.size());
}
BENCHMARK(BM_BackupRecordEncrypt)->Unit(benchmark::kMicrosecond)->UseRealTime();

static void BM_EcdsaSignDeterministic(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(P256Ecdsa::signDeterministic(kScalar, "device message"));
}
BENCHMARK(BM_EcdsaSignDeterministic)->Unit(benchmark::kMicrosecond);

static void BM_EcdsaVerify(benchmark::State& state)
{
    const P256PublicKey key = P256PublicKey::forScalar(kScalar);
    // Signing stays outside the loop, and the signature matches key and message, so a successful
    // verification is timed.
    const QByteArray signature = P256Ecdsa::signDeterministic(kScalar, "device message");
    for (auto _ : state)
        benchmark::DoNotOptimize(P256Ecdsa::verify(key, "device message", signature));
}
BENCHMARK(BM_EcdsaVerify)->Unit(benchmark::kMicrosecond);

static void BM_Ecdh(benchmark::State& state)
{
    // The peer's public key is derived once beforehand, leaving only the agreement in the loop.
    const P256PublicKey peer = P256PublicKey::forScalar(QByteArray(32, '\x22'));
    for (auto _ : state)
        benchmark::DoNotOptimize(P256KeyAgreement::sharedSecret(kScalar, peer));
}
BENCHMARK(BM_Ecdh)->Unit(benchmark::kMicrosecond);

static void BM_Pbkdf2FrozenProfile(benchmark::State& state)
{
    const QByteArray salt(16, 's');
    // No round count is passed, so the timing follows the function's own setting.
    for (auto _ : state)
        benchmark::DoNotOptimize(CryptoKeyDerivation::pbkdf2Sha256(QStringLiteral("passphrase"), salt));
}
BENCHMARK(BM_Pbkdf2FrozenProfile)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Must precede the run: it reads the benchmark flags, such as the filter, and removes them
    // from argv.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
