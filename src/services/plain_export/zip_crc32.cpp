/*
 * Continues a CRC-32 over successive pieces of data. `update` sends the largest multiple of 16
 * bytes through the folding code when the processor supports it and the piece has at least 64
 * bytes, then passes what remains to zlib through `updatePortable`. Both routes take and return
 * the CRC in zlib's form, so they can be mixed within one running value.
 */
#include "services/plain_export/zip_crc32.h"

#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Enables these instructions for the marked functions alone, so the rest of the program still runs
// on processors without them. Such a function may be called only after `hasCarrylessMultiply` has
// returned true.
#define HV_CLMUL __attribute__((target("pclmul,sse4.1")))
#define HV_HAS_CLMUL_PATH 1
#endif

namespace {

#ifdef HV_HAS_CLMUL_PATH
// acc folded 128 bits forward (by the constants in k) onto next.
HV_CLMUL inline __m128i foldInto(__m128i acc, __m128i next, __m128i k)
{
    // Multiplies low half by low constant and high half by high constant; 0x00 and 0x11 select the
    // halves. XOR is addition here, so the two products and the next block simply combine.
    const __m128i low = _mm_clmulepi64_si128(acc, k, 0x00);
    const __m128i high = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(high, next), low);
}

// Folds `len` bytes (at least 64, a multiple of 16) into the running CRC register `crc` (the
// inverted CRC, as the tables keep it) and returns the register. The constants are the
// bit-reflected x^k mod P(x) of the paper for k = 4*128+32, 4*128-32, 128+32, 128-32, 64 and
// the Barrett pair (P(x) itself and floor(x^64 / P(x))).
HV_CLMUL std::uint32_t foldBlocks(const unsigned char* buf, std::size_t len, std::uint32_t crc)
{
    alignas(16) static const std::uint64_t k1k2[] = {0x0154442bd4ull, 0x01c6e41596ull};
    alignas(16) static const std::uint64_t k3k4[] = {0x01751997d0ull, 0x00ccaa009eull};
    alignas(16) static const std::uint64_t k5k0[] = {0x0163cd6124ull, 0x0000000000ull};
    alignas(16) static const std::uint64_t poly[] = {0x01db710641ull, 0x01f7011641ull};

    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
    __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
    __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
    // The running register enters by XOR into the first four bytes, which is how a CRC continues
    // from earlier data.
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(int(crc)));
    __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    buf += 64;
    len -= 64;

    // Four lanes of 128 bits, each folded 512 bits forward per step.
    while (len >= 64) {
        const __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        const __m128i x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
        const __m128i x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
        const __m128i x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
        x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
        x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
        const __m128i y5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
        const __m128i y6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
        const __m128i y7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
        const __m128i y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), y5);
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), y6);
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), y7);
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), y8);
        buf += 64;
        len -= 64;
    }

    // The four lanes into one.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    // The lanes hold consecutive 16-byte blocks, so they are merged oldest first, each fold moving
    // the sum 128 bits forward onto the next lane. Another order would give a wrong CRC.
    x1 = foldInto(x1, x2, x0);
    x1 = foldInto(x1, x3, x0);
    x1 = foldInto(x1, x4, x0);
    // Takes the blocks that did not fill a group of 64. For 96 bytes, 64 were loaded at the start
    // and the remaining 32 take two turns here.
    while (len >= 16) {
        x1 = foldInto(x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf)), x0);
        buf += 16;
        len -= 16;
    }

    // 128 bits to 64, then 64 to 32 by Barrett reduction.
    x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
    // Keeps the low 32 bits of each 64-bit half for the reduction steps below.
    x3 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_srli_si128(x1, 8);
    x1 = _mm_xor_si128(x1, x2);
    x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, x3);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    x2 = _mm_and_si128(x1, x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
    x2 = _mm_and_si128(x2, x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    // The reduction cancels the lowest 32 bits and leaves the remainder in the next 32, hence
    // element 1.
    return std::uint32_t(_mm_extract_epi32(x1, 1));
}
#endif

}  // namespace

bool ZipCrc32::hasCarrylessMultiply()
{
#ifdef HV_HAS_CLMUL_PATH
    static const bool has = [] {
        // The result is kept in a static, so the processor is asked once. SSE4.1 is needed besides
        // PCLMUL for the final `_mm_extract_epi32`.
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return has;
#else
    return false;
#endif
}

std::uint32_t ZipCrc32::updatePortable(std::uint32_t crc, const void* data, std::size_t size)
{
    // zlib's CRC functions return the initial value 0 for a null buffer, so an empty piece is
    // answered here and the running CRC survives.
    return size == 0 ? crc : std::uint32_t(crc32_z(crc, static_cast<const Bytef*>(data), size));
}

std::uint32_t ZipCrc32::update(std::uint32_t crc, const void* data, std::size_t size)
{
    const auto* p = static_cast<const unsigned char*>(data);
#ifdef HV_HAS_CLMUL_PATH
    if (size >= 64 && hasCarrylessMultiply()) {
        // Rounds down to a multiple of 16: of 100 bytes, 96 are folded and 4 are left for zlib.
        // zlib's form is the inverted register, hence the inversion on the way in and out; a
        // starting CRC of 0 enters as 0xFFFFFFFF.
        const std::size_t folded = size & ~std::size_t(15);
        crc = ~foldBlocks(p, folded, ~crc);
        p += folded;
        size -= folded;
    }
#endif
    return updatePortable(crc, p, size);
}
