// What a page costs through the page cipher: single encrypt()/decrypt() (OpenSSL, one page at a
// time) against encryptPages()/decryptPages() in batches of 8 and 64, at every vector level the
// processor supports; and the two engines alone (HMAC-SHA512 over lanes, AES-256-CBC streams).
// The "page" counter is the time per page (or per message).

#include "storage/aes_cbc_lanes.h"
#include "storage/cipher_key_spec.h"
#include "storage/cipher_lane_dispatch.h"
#include "storage/cipher_settings.h"
#include "storage/hmac_sha512_lanes.h"
#include "storage/page_cipher.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <QByteArray>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Registers a family of benchmarks at run time, since which vector levels can run depends on the
// processor. Each one prepares its keys, buffers and pointer arrays before the timed loop, so the
// loop holds little beyond the cipher or engine call. The batch benchmarks set a process-wide lane
// level before they build their cipher and clear it at the end; the MAC lane benchmark passes its
// level as an argument instead. All of them finish by reporting time per page, which makes
// different batch sizes directly comparable.
constexpr int kPage = 4096;
// Comes to 4032 bytes: 4016 of ciphertext and 16 of IV. With the 4-byte page number, 4036 bytes go
// into one MAC.
constexpr std::size_t kMacMessage = 4096 - 80 + 16;  // ciphertext and IV; the page number follows

// Key and salt are fixed, so every benchmark and every run works with the same cipher. Creation
// happens outside the timed loops.
std::unique_ptr<PageCipher> makeCipher()
{
    const auto key = CipherKeySpec::parse("x'2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99'");
    return PageCipher::create(CipherSettings::forCompat(4), *key, QByteArray::fromHex("00112233445566778899aabbccddeeff"));
}

// Three contiguous buffers of n pages, with page i at offset i * 4096, and the pointer arrays the
// batch calls take. The vectors must not be resized after construction, as the arrays point into
// them. The flags are a plain bool array because std::vector<bool> packs its bits and cannot hand
// out a bool pointer.
struct Pages {
    std::vector<std::uint8_t> plain, image, back;
    std::vector<std::uint32_t> pgnos;
    std::vector<const std::uint8_t*> in, images;
    std::vector<std::uint8_t*> out, backs;
    std::unique_ptr<bool[]> ok;

    explicit Pages(std::size_t n) : plain(n * kPage), image(n * kPage), back(n * kPage), ok(new bool[n])
    {
        // The fixed seed gives the same page contents on every run.
        std::mt19937 rng(7);
        for (auto& b : plain)
            b = std::uint8_t(rng());
        for (std::size_t i = 0; i < n; ++i) {
            // Numbering starts at 2, the number the single-page benchmarks also use; a batch of 64
            // covers pages 2 to 65.
            pgnos.push_back(std::uint32_t(2 + i));
            in.push_back(plain.data() + i * kPage);
            out.push_back(image.data() + i * kPage);
            // The same addresses as out, but read-only: encryption fills the image and decryption
            // reads it. Decrypted pages go to a third buffer, so the image stays intact for the
            // next iteration.
            images.push_back(image.data() + i * kPage);
            backs.push_back(back.data() + i * kPage);
        }
    }
};

// A rate is count / time and the invert flag turns it into time / count: 1,000 iterations of 8
// pages in 16 ms show as 2 microseconds. Call it after the timed loop, when the iteration count is
// final.
void perPage(benchmark::State& state, std::size_t pages)
{
    state.counters["page"] =
        benchmark::Counter(double(state.iterations()) * double(pages), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EncryptSingle(benchmark::State& state)
{
    auto cipher = makeCipher();
    Pages p(1);
    for (auto _ : state) {
        cipher->encrypt(2, p.in[0], p.out[0]);
        // Makes the compiler treat the output buffer as read, so the writes cannot be optimised
        // away.
        benchmark::ClobberMemory();
    }
    perPage(state, 1);
}

void BM_DecryptSingle(benchmark::State& state)
{
    auto cipher = makeCipher();
    Pages p(1);
    // Decryption needs a valid image of page 2, so one is made before timing starts.
    cipher->encrypt(2, p.in[0], p.out[0]);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cipher->decrypt(2, p.images[0], p.backs[0]));
        benchmark::ClobberMemory();
    }
    perPage(state, 1);
}

void BM_EncryptPages(benchmark::State& state, LaneLevel level, std::size_t batch)
{
    // Set before the cipher is made, so that both its creation and its calls run under this level.
    CipherLaneDispatch::setLevelForTesting(level);
    auto cipher = makeCipher();
    Pages p(batch);
    for (auto _ : state) {
        cipher->encryptPages(batch, p.pgnos.data(), p.in.data(), p.out.data());
        benchmark::ClobberMemory();
    }
    perPage(state, batch);
    // The level is shared by the whole process; clearing it keeps the choice from carrying over
    // into whichever benchmark runs next.
    CipherLaneDispatch::setLevelForTesting(std::nullopt);
}

void BM_DecryptPages(benchmark::State& state, LaneLevel level, std::size_t batch)
{
    CipherLaneDispatch::setLevelForTesting(level);
    auto cipher = makeCipher();
    Pages p(batch);
    cipher->encryptPages(batch, p.pgnos.data(), p.in.data(), p.out.data());
    for (auto _ : state) {
        // The call writes one result per page into ok, which must hold at least batch entries.
        benchmark::DoNotOptimize(cipher->decryptPages(batch, p.pgnos.data(), p.images.data(), p.backs.data(), p.ok.get()));
        benchmark::ClobberMemory();
    }
    perPage(state, batch);
    CipherLaneDispatch::setLevelForTesting(std::nullopt);
}

// One page MAC through OpenSSL's HMAC context (re-initialised with its key, as decrypt() does).
void BM_MacOpenssl(benchmark::State& state)
{
    const std::vector<std::uint8_t> key(32, 0x42), msg(kMacMessage, 0x17);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA512";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, key.data(), key.size(), params);
    const std::uint8_t pg[4] = {2, 0, 0, 0};
    std::uint8_t out[64];
    std::size_t len = 0;
    for (auto _ : state) {
        // A null key keeps the one set before the loop, so an iteration pays for restarting the
        // MAC but not for setting the key again.
        EVP_MAC_init(ctx, nullptr, 0, nullptr);
        EVP_MAC_update(ctx, msg.data(), msg.size());
        // The page number follows the message as four bytes, lowest first: 2, 0, 0, 0 is page 2.
        EVP_MAC_update(ctx, pg, 4);
        EVP_MAC_final(ctx, out, &len, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    perPage(state, 1);
}

// Uses the key, message bytes and page number of the OpenSSL benchmark, so the two differ in the
// engine alone. All lanes share one page number buffer, while each has its own message and its own
// 64-byte output.
void BM_MacLanes(benchmark::State& state, LaneLevel level, std::size_t count)
{
    const std::vector<std::uint8_t> key(32, 0x42);
    const HmacSha512Lanes hmac(key.data(), key.size());
    std::vector<std::uint8_t> msgs(count * kMacMessage, 0x17), outs(count * 64);
    const std::uint8_t pg[4] = {2, 0, 0, 0};
    std::vector<const std::uint8_t*> a, b;
    std::vector<std::uint8_t*> o;
    for (std::size_t i = 0; i < count; ++i) {
        a.push_back(msgs.data() + i * kMacMessage);
        b.push_back(pg);
        o.push_back(outs.data() + i * 64);
    }
    for (auto _ : state) {
        hmac.mac(level, count, a.data(), kMacMessage, b.data(), 4, o.data());
        benchmark::ClobberMemory();
    }
    perPage(state, count);
}

// In CBC encryption each block depends on the one before it, so a single stream cannot be spread
// out; several independent streams can advance side by side. The streams share a key and IV here,
// which does not change the amount of work.
void BM_AesStreams(benchmark::State& state, std::size_t count)
{
    const std::vector<std::uint8_t> key(32, 0x42), iv(16, 0x01);
    const AesCbcLanes aes(key.data());
    // 4016 bytes are 251 whole AES blocks, so no padding is involved.
    std::vector<std::uint8_t> in(count * 4016, 0x17), out(count * 4016);
    std::vector<const std::uint8_t*> pi, piv;
    std::vector<std::uint8_t*> po;
    for (std::size_t i = 0; i < count; ++i) {
        pi.push_back(in.data() + i * 4016);
        piv.push_back(iv.data());
        po.push_back(out.data() + i * 4016);
    }
    for (auto _ : state) {
        aes.encrypt(count, pi.data(), po.data(), piv.data(), 4016);
        benchmark::ClobberMemory();
    }
    perPage(state, count);
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("encrypt/single", BM_EncryptSingle);
    benchmark::RegisterBenchmark("decrypt/single", BM_DecryptSingle);
    benchmark::RegisterBenchmark("mac/openssl/single", BM_MacOpenssl);
    for (LaneLevel level : {LaneLevel::Portable, LaneLevel::Avx2, LaneLevel::Avx512}) {
        // Running an unsupported level would execute instructions this processor lacks, so its
        // benchmarks are not registered at all.
        if (!CipherLaneDispatch::supports(level))
            continue;
        const std::string name = CipherLaneDispatch::name(level);
        for (std::size_t batch : {std::size_t(8), std::size_t(64)}) {
            const std::string suffix = "/" + name + "/" + std::to_string(batch);
            benchmark::RegisterBenchmark(("encryptPages" + suffix).c_str(), BM_EncryptPages, level, batch);
            benchmark::RegisterBenchmark(("decryptPages" + suffix).c_str(), BM_DecryptPages, level, batch);
        }
        // A count of 1 shows the lane engine without batching, the fair partner of
        // mac/openssl/single.
        for (std::size_t count : {std::size_t(1), std::size_t(8), std::size_t(64)})
            benchmark::RegisterBenchmark(("mac/lanes/" + name + "/" + std::to_string(count)).c_str(), BM_MacLanes, level,
                                         count);
    }
    if (CipherLaneDispatch::hasAesNi())
        for (std::size_t count : {std::size_t(1), std::size_t(4), std::size_t(8), std::size_t(64)})
            benchmark::RegisterBenchmark(("aes_cbc_streams/" + std::to_string(count)).c_str(), BM_AesStreams, count);
    // Removes the library's own flags, such as the filter, from the arguments; the filter then
    // selects among the names registered above.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
