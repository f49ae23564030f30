// What the LAN session costs beside the network: sealing and opening a 1 MiB and a 7 MiB
// message (AES-256-GCM, the HMAC and the JSON around them) next to a raw loopback TCP copy of the
// same number of bytes, measured in the same run; and the crypto of one whole handshake with
// software keys (two ephemeral keys, two agreements, two signatures and their checks, the keys).
// Beside the session's sealing and opening, the least-work reference (tests/services/lan): the
// same frames sealed and opened with only the steps the wire forces, in the same thread.
#include "lan_sealed_floor.h"
#include "runtime/clock.h"
#include "runtime/secure_random.h"
#include "services/lan/lan_handshake.h"
#include "services/lan/lan_session_cipher.h"
#include "services/security/p256_ecdsa.h"
#include "services/security/p256_key_agreement.h"
#include "services/security/p256_public_key.h"
#include "services/security/pointy_castle_device_signature_verifier.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/protocol_v2_spki.h"

#include <QCoreApplication>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Times sealing and opening a message between two in-memory ends, the same job through a minimal
// reference, a loopback socket stream of equal length, and both sides of a handshake computed in
// one thread. The first three run at the same two sizes and count only the payload length as bytes
// processed, so their rates can be compared directly. Each sealing pair is built with mirrored
// keys, and one end must seal a frame before the other can open it. In the sealing and handshake
// benchmarks a failed check reports an error.
PointyCastleProtocolV2Crypto& crypto()
{
    // Built on the first call and shared by the benchmarks from then on, so its construction is
    // not repeated per iteration.
    static PointyCastleProtocolV2Crypto c;
    return c;
}

// Only the data field scales: it holds exactly the requested number of characters, and the other
// two fields add a small constant. The letter Q needs no JSON escaping, so the encoded field does
// not grow. In memory the QString takes two bytes per character, so 1 MiB of payload occupies 2
// MiB.
JsonObject messageOf(qsizetype bytes)
{
    return JsonObject{{QStringLiteral("type"), JsonValue(QStringLiteral("MEDIA_SYNC"))},
                      {QStringLiteral("path"), JsonValue(QStringLiteral("patients/p1/photo.jpg"))},
                      {QStringLiteral("data"), JsonValue(QString(bytes, u'Q'))}};
}

void BM_SealedFrame(benchmark::State& state)
{
    const QByteArray k1(32, '\x11'), k2(32, '\x22'), mac(32, '\x33');
    const SecureBuffer clinic = LanHandshake::clinicKey(crypto(), QStringLiteral("CLINIC-42"));
    LanSessionCipher a(crypto(), Clock::system(), SecureBuffer(QByteArrayView(k1)), SecureBuffer(QByteArrayView(k2)),
                       SecureBuffer(QByteArrayView(mac)), LanHandshake::staticProof(crypto(), clinic));
    // The first two keys are swapped relative to a, so what a seals with is what b opens with. The
    // MAC key and the clinic proof are the same at both ends.
    LanSessionCipher b(crypto(), Clock::system(), SecureBuffer(QByteArrayView(k2)), SecureBuffer(QByteArrayView(k1)),
                       SecureBuffer(QByteArrayView(mac)), LanHandshake::staticProof(crypto(), clinic));
    const JsonObject message = messageOf(state.range(0));
    // Both ciphers live across all iterations, and each frame is opened before the next is sealed,
    // so the two ends advance in step.
    for (auto _ : state) {
        const auto frame = a.seal(message);
        const auto opened = b.open(*frame);
        if (!opened.message)
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened.message);
    }
    // The payload is counted once per iteration although it is both sealed and opened.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealedFrame)->Arg(1 << 20)->Arg(7 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SealedFrameLeastWork(benchmark::State& state)
{
    const QByteArray k1(32, '\x11'), k2(32, '\x22'), mac(32, '\x33');
    const SecureBuffer clinic = LanHandshake::clinicKey(crypto(), QStringLiteral("CLINIC-42"));
    const QByteArray proof = LanHandshake::staticProof(crypto(), clinic);
    LanSealedFloor a({k1, k2, mac, proof});
    LanSealedFloor b({k2, k1, mac, proof});
    const QByteArray data(state.range(0), 'Q');
    LanSealedFloor::Message message;
    // Member values are JSON text already encoded, quotes included. The data member has no text
    // here; its flag marks it as the bulk one, whose bytes come from the callback below.
    message.members = {{"type", "\"MEDIA_SYNC\""}, {"path", "\"patients/p1/photo.jpg\""}, {"data", {}, true}};
    message.bulkLength = data.size();
    // Hands out n bytes starting at offset at, so the sealer can pull the payload in pieces
    // without a second full copy being built here.
    message.bulk = [&data](qsizetype at, char* out, qsizetype n) { std::memcpy(out, data.constData() + at, size_t(n)); };
    QByteArray stream;
    qsizetype at = 0;
    const LanSealedFloor::Write write = [&](const char* d, qsizetype n) {
        stream.append(d, n);
        return true;
    };
    // Acts like a socket read from the in-memory stream: it may return less than asked, and 0 at
    // the end. With 100 bytes stored and at = 90, a request for 64 returns 10 and the next returns
    // 0.
    const LanSealedFloor::Read read = [&](char* w, qsizetype n) {
        const qsizetype take = std::min(n, stream.size() - at);
        std::memcpy(w, stream.constData() + at, size_t(take));
        at += take;
        return take;
    };
    LanSealedFloor::Opened opened;
    for (auto _ : state) {
        // Both resets belong together: a new frame is written from the start of the buffer, so a
        // leftover read offset would skip past it. The buffer keeps its allocation, so later
        // iterations mostly avoid growing it.
        stream.resize(0);
        at = 0;
        // Sealing must come first, and the short circuit means nothing is opened when sealing
        // reports failure.
        if (!a.seal(message, write) || !b.open(read, opened))
            state.SkipWithError("least-work reference failed");
        benchmark::DoNotOptimize(opened.members);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealedFrameLeastWork)->Arg(1 << 20)->Arg(7 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawLoopbackTcpCopy(benchmark::State& state)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and the kernel picks a free one at bind. getsockname then
    // reads the chosen port back into addr for the client to connect to.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // One thread can connect and then accept because the kernel completes the connection in the
    // listen backlog.
    const int server = ::accept(listener, nullptr, nullptr);
    const qsizetype size = state.range(0);
    const QByteArray payload(size, 'Q');
    std::atomic_bool done{false};
    // Drains the server end so that the writer does not block for good once the socket buffers
    // fill up. The received bytes are discarded.
    std::thread reader([&] {
        QByteArray buffer(1 << 20, '\0');
        while (!done.load())
            if (::read(server, buffer.data(), size_t(buffer.size())) <= 0)
                break;
    });
    for (auto _ : state) {
        qsizetype sent = 0;
        // A write may take only part of the data, so the loop continues from the offset reached.
        // The iteration ends when the kernel has accepted the last byte; the reader may still be
        // draining it.
        while (sent < size) {
            const ssize_t n = ::write(client, payload.constData() + sent, size_t(size - sent));
            if (n <= 0)
                break;
            sent += n;
        }
    }
    // The flag alone cannot wake a reader blocked in read. The shutdown makes that read return 0,
    // so the join finishes, and the descriptors are closed only once the thread no longer uses
    // them.
    done = true;
    ::shutdown(client, SHUT_RDWR);
    reader.join();
    ::close(client);
    ::close(server);
    ::close(listener);
    state.SetBytesProcessed(state.iterations() * size);
}
// Wall time is used because the reader works in another thread, whose CPU time the main thread's
// clock would not include.
BENCHMARK(BM_RawLoopbackTcpCopy)->Arg(1 << 20)->Arg(7 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HandshakeCryptoSoftwareKeys(benchmark::State& state)
{
    // Fixed 32-byte private scalars standing for the long-term device keys. Their public keys are
    // derived outside the loop, so only the ephemeral ones count towards the time.
    const QByteArray deviceA = QByteArray(31, '\0') + '\x0a';
    const QByteArray deviceB = QByteArray(31, '\0') + '\x0b';
    const QByteArray spkiA = P256PublicKey::forScalar(deviceA).spki();
    const QByteArray spkiB = P256PublicKey::forScalar(deviceB).spki();
    const auto& verifier = PointyCastleDeviceSignatureVerifier::instance();
    const SecureBuffer clinic = LanHandshake::clinicKey(crypto(), QStringLiteral("CLINIC-42"));
    for (auto _ : state) {
        SecureBuffer ea = SecureRandom::secretBytes(32);
        SecureBuffer eb = SecureRandom::secretBytes(32);
        LanHandshake::Side i{2, "reg-a", "AAAA0001", "key-a", 1, P256PublicKey::forScalar(ea.view()).spki(),
                             SecureRandom::bytes(32)};
        LanHandshake::Side r{2, "reg-b", "BBBB0002", "key-b", 1, P256PublicKey::forScalar(eb.view()).spki(),
                             SecureRandom::bytes(32)};
        // Both transcripts cover the same two sides in the same order and differ in their label. B
        // signs the ack and A the confirm, and each signature is checked against its signer's
        // public key.
        const QByteArray ack = LanHandshake::transcript(QStringLiteral("ack"), i, r);
        const QByteArray confirm = LanHandshake::transcript(QStringLiteral("confirm"), i, r);
        const QByteArray sigB = P256Ecdsa::signDeterministic(deviceB, ack);
        const QByteArray sigA = P256Ecdsa::signDeterministic(deviceA, confirm);
        const bool ok = verifier.verifyDeviceMessage(ack, sigB, spkiB) && verifier.verifyDeviceMessage(confirm, sigA, spkiA);
        // Each side combines its own private scalar with the other's public key. Both products are
        // the same curve point, so sa and sb hold the same secret.
        const SecureBuffer sa = P256KeyAgreement::sharedSecret(ea.view(), ProtocolV2Spki::parseP256(r.ephemeralSpki));
        const SecureBuffer sb = P256KeyAgreement::sharedSecret(eb.view(), ProtocolV2Spki::parseP256(i.ephemeralSpki));
        // Both derivations take i before r and the same clinic key; swapping the sides in one of
        // them would feed it different input from the other.
        auto ka = LanHandshake::sessionKeys(crypto(), sa, i, r, clinic);
        auto kb = LanHandshake::sessionKeys(crypto(), sb, i, r, clinic);
        benchmark::DoNotOptimize(LanHandshake::transcriptProof(crypto(), clinic, ack));
        benchmark::DoNotOptimize(LanHandshake::transcriptProof(crypto(), clinic, confirm));
        // Comparing the derived HMAC keys confirms that both agreements ended in the same session.
        if (!ok || !ka.hmac.constantTimeEquals(kb.hmac.view()))
            state.SkipWithError("handshake failed");
    }
}
// Five repetitions are run and only their summary figures, such as mean and median, are printed.
BENCHMARK(BM_HandshakeCryptoSoftwareKeys)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Removes the benchmark flags it recognises from argc and argv, so it has to run before the
    // benchmarks are selected and started.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
