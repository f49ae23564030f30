#include "runtime/json_byte_scan.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

bool scanHasAvx2()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

// A byte is plain when, read as signed, it is above 0x1F (so neither a control character nor
// 0x80 and above) and is neither the quotation mark nor the backslash.
__attribute__((target("avx2"))) const unsigned char* skipAvx2(const unsigned char* p, const unsigned char* end)
{
    while (end - p >= 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i special = _mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"')),
                                                _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\\')));
        const __m256i plain = _mm256_andnot_si256(special, _mm256_cmpgt_epi8(bytes, _mm256_set1_epi8(0x1F)));
        if (unsigned(_mm256_movemask_epi8(plain)) != 0xFFFFFFFFu)
            break;
        p += 32;
    }
    return p;
}

}  // namespace

const unsigned char* JsonByteScan::skipPlainBlocks(const unsigned char* p, const unsigned char* end) noexcept
{
    return scanHasAvx2() ? skipAvx2(p, end) : p;
}

#else

const unsigned char* JsonByteScan::skipPlainBlocks(const unsigned char* p, const unsigned char*) noexcept { return p; }

#endif
