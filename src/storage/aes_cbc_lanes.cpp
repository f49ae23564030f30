/*
 * Expands one AES-256 key into fifteen round keys and CBC-encrypts many independent streams with
 * them. The constructor checks the processor before running the first AES instruction, so an
 * object that exists can encrypt. encrypt() cuts its streams into groups of up to eight and hands
 * each group to the kernel compiled for exactly that many. Kernels only read the stored round keys
 * and keep the chaining values in locals.
 */
#include "storage/aes_cbc_lanes.h"

#include "runtime/argument_error.h"
#include "runtime/secure_buffer.h"
#include "runtime/state_error.h"
#include "storage/cipher_lane_dispatch.h"

#include <immintrin.h>

#include <algorithm>

#define HV_AESNI __attribute__((target("aes,sse4.1")))

namespace {

// v ^ (v << 32) ^ (v << 64) ^ (v << 96): each word of the previous round key folded into the next.
HV_AESNI inline __m128i foldWords(__m128i v)
{
    // t moves up one word at a time, so words (a, b, c, d), lowest first, become (a, a^b, a^b^c,
    // a^b^c^d).
    __m128i t = _mm_slli_si128(v, 4);
    v = _mm_xor_si128(v, t);
    t = _mm_slli_si128(t, 4);
    v = _mm_xor_si128(v, t);
    t = _mm_slli_si128(t, 4);
    return _mm_xor_si128(v, t);
}

HV_AESNI inline __m128i expandLow(__m128i prev, __m128i assist)
{
    // The folded words, then the rotated, substituted word.
    return _mm_xor_si128(foldWords(prev), _mm_shuffle_epi32(assist, 0xff));
}

// Selector 0xaa spreads word 2 of the assist result, the substituted top word; 0xff in expandLow
// takes word 3, which is also rotated and has rcon mixed in.
HV_AESNI inline __m128i expandHigh(__m128i low, __m128i prevHigh)
{
    // The odd round keys of AES-256 take SubWord without the rotation and rcon.
    const __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(low, 0), 0xaa);
    return _mm_xor_si128(foldWords(prevHigh), assist);
}

HV_AESNI void expandKey(const std::uint8_t* key, std::uint8_t* roundKeys)
{
    __m128i rk[15];
    rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
// A macro because the assist instruction takes rcon as an immediate, which must be a compile-time
// constant.
#define HV_AES256_STEP(i, rcon)                                                                                  \
    rk[i] = expandLow(rk[i - 2], _mm_aeskeygenassist_si128(rk[i - 1], rcon));                                    \
    if (i + 1 < 15)                                                                                              \
        rk[i + 1] = expandHigh(rk[i], rk[i - 1]);
    // Ascending order matters: step 2 reads keys 0 and 1 and writes 2 and 3, which step 4 then
    // reads.
    HV_AES256_STEP(2, 0x01)
    HV_AES256_STEP(4, 0x02)
    HV_AES256_STEP(6, 0x04)
    HV_AES256_STEP(8, 0x08)
    HV_AES256_STEP(10, 0x10)
    HV_AES256_STEP(12, 0x20)
    rk[14] = expandLow(rk[12], _mm_aeskeygenassist_si128(rk[13], 0x40));
#undef HV_AES256_STEP
    for (int i = 0; i < 15; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(roundKeys + 16 * i), rk[i]);
    // rk[0] and rk[1] are the key itself, so the stack copy must not outlive the call.
    for (auto& k : rk)
        k = _mm_setzero_si128();
    SecureBuffer::wipe(rk, sizeof rk);
}

template <int N>
HV_AESNI void encryptStreams(const std::uint8_t* roundKeys, const std::uint8_t* const* in, std::uint8_t* const* out,
                             const std::uint8_t* const* iv, std::size_t len)
{
    const auto* rk = reinterpret_cast<const __m128i*>(roundKeys);
    __m128i c[N];
#pragma GCC unroll 8
    for (int s = 0; s < N; ++s)
        c[s] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv[s]));
    const __m128i k0 = _mm_loadu_si128(rk);
    // There is no tail handling: a len of 40 would touch bytes up to 48, hence the check in
    // encrypt().
    for (std::size_t off = 0; off < len; off += 16) {
#pragma GCC unroll 8
        for (int s = 0; s < N; ++s)
            c[s] = _mm_xor_si128(c[s], _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in[s] + off)), k0));
#pragma GCC unroll 13
        for (int r = 1; r < 14; ++r) {
            const __m128i k = _mm_loadu_si128(rk + r);
#pragma GCC unroll 8
            for (int s = 0; s < N; ++s)
                c[s] = _mm_aesenc_si128(c[s], k);
        }
        const __m128i last = _mm_loadu_si128(rk + 14);
#pragma GCC unroll 8
        for (int s = 0; s < N; ++s) {
            // The ciphertext block is also the next chaining value. Each input block is loaded
            // before its output is stored, which is what allows in[s] to equal out[s].
            c[s] = _mm_aesenclast_si128(c[s], last);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out[s] + off), c[s]);
        }
    }
}

using StreamKernel = void (*)(const std::uint8_t*, const std::uint8_t* const*, std::uint8_t* const*,
                              const std::uint8_t* const*, std::size_t);
// Indexed by group size; encrypt() never reaches entry 0 because its loop runs only while streams
// remain.
const StreamKernel kKernels[AesCbcLanes::streams + 1] = {nullptr,           encryptStreams<1>, encryptStreams<2>,
                                                         encryptStreams<3>, encryptStreams<4>, encryptStreams<5>,
                                                         encryptStreams<6>, encryptStreams<7>, encryptStreams<8>};

}  // namespace

AesCbcLanes::AesCbcLanes(const std::uint8_t* key) : _roundKeys(15 * blockSize)
{
    if (!CipherLaneDispatch::hasAesNi())
        throw StateError(QStringLiteral("aes_ni_unavailable"));
    expandKey(key, _roundKeys.data());
}

void AesCbcLanes::encrypt(std::size_t count, const std::uint8_t* const* in, std::uint8_t* const* out,
                          const std::uint8_t* const* iv, std::size_t len) const
{
    if (len % blockSize)
        throw ArgumentError(QStringLiteral("len"), QStringLiteral("aes_cbc_length_not_block_multiple"));
    for (std::size_t first = 0; first < count; first += streams) {
        // A count of 19 gives groups of 8, 8 and 3.
        const std::size_t n = std::min<std::size_t>(streams, count - first);
        kKernels[n](_roundKeys.data(), in + first, out + first, iv + first, len);
    }
}
