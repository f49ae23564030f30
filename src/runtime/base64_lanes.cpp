#include "runtime/base64_lanes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define HV_BASE64_LANES_AVX2 1
#endif

namespace {

#ifdef HV_BASE64_LANES_AVX2
char symbol62(Base64Lanes::Alphabet a) { return a == Base64Lanes::Alphabet::Url ? '-' : '+'; }
char symbol63(Base64Lanes::Alphabet a) { return a == Base64Lanes::Alphabet::Url ? '_' : '/'; }

// 24 input bytes give 32 symbols per step: the bytes are spread so that each 32-bit lane holds
// one group of three, two multiplies move its four 6-bit indices into the lane's four bytes,
// and each index becomes its symbol by adding the offset of its range of the alphabet (A-Z,
// a-z, 0-9, then the two last symbols), looked up by a byte shuffle.
__attribute__((target("avx2"))) qsizetype encodeAvx2(const unsigned char* p, qsizetype n, char* o, char c62, char c63)
{
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5, 4, 7,
                                            6, 8, 7, 10, 9, 11, 10);
    constexpr char kDigit = '0' - 52;
    const char o62 = char(c62 - 62);
    const char o63 = char(c63 - 63);
    const __m256i offsets = _mm256_setr_epi8('a' - 26, kDigit, kDigit, kDigit, kDigit, kDigit, kDigit, kDigit, kDigit,
                                             kDigit, kDigit, o62, o63, 'A', 0, 0, 'a' - 26, kDigit, kDigit, kDigit,
                                             kDigit, kDigit, kDigit, kDigit, kDigit, kDigit, kDigit, o62, o63, 'A', 0, 0);
    qsizetype taken = 0;
    // A step reads 16 bytes at p and 16 at p + 12, so 28 must be there.
    while (n - taken >= 28) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + taken));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + taken + 12));
        const __m256i in = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
        const __m256i ac =
            _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
        const __m256i bd =
            _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
        const __m256i indices = _mm256_or_si256(ac, bd);
        // The offset's slot: 0-25 -> 13, 26-51 -> 0, 52-61 -> 1-10, 62 -> 11, 63 -> 12.
        __m256i slot = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
        const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
        slot = _mm256_or_si256(slot, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_add_epi8(_mm256_shuffle_epi8(offsets, slot), indices));
        taken += 24;
        o += 32;
    }
    return taken;
}

// 32 symbols as bytes: each checked against the five ranges of the alphabet (a byte of 0x80
// or above is negative and in none of them), moved to its 6-bit value by its range's offset,
// then pairs merged to 12 bits, pairs of those to 24, and the three bytes of each lane
// gathered. False when any symbol is outside the alphabet.
__attribute__((target("avx2"))) inline __m256i b64Within(__m256i c, char lo, char hi)
{
    return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(char(lo - 1))),
                            _mm256_cmpgt_epi8(_mm256_set1_epi8(char(hi + 1)), c));
}

__attribute__((target("avx2"))) inline bool decodeStep(__m256i c, unsigned char* out, char c62, char c63)
{
    const __m256i upper = b64Within(c, 'A', 'Z');
    const __m256i lower = b64Within(c, 'a', 'z');
    const __m256i digit = b64Within(c, '0', '9');
    const __m256i is62 = _mm256_cmpeq_epi8(c, _mm256_set1_epi8(c62));
    const __m256i is63 = _mm256_cmpeq_epi8(c, _mm256_set1_epi8(c63));
    const __m256i valid =
        _mm256_or_si256(_mm256_or_si256(upper, lower), _mm256_or_si256(digit, _mm256_or_si256(is62, is63)));
    if (_mm256_movemask_epi8(valid) != -1)
        return false;
    const __m256i offset = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(upper, _mm256_set1_epi8(char(-'A'))),
                        _mm256_and_si256(lower, _mm256_set1_epi8(char(26 - 'a')))),
        _mm256_or_si256(_mm256_and_si256(digit, _mm256_set1_epi8(char(52 - '0'))),
                        _mm256_or_si256(_mm256_and_si256(is62, _mm256_set1_epi8(char(62 - c62))),
                                        _mm256_and_si256(is63, _mm256_set1_epi8(char(63 - c63))))));
    const __m256i values = _mm256_add_epi8(c, offset);
    const __m256i twelve = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i lanes = _mm256_madd_epi16(twelve, _mm256_set1_epi32(0x00011000));
    const __m256i gathered = _mm256_shuffle_epi8(
        lanes, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8, 14,
                                13, 12, -1, -1, -1, -1));
    const __m256i bytes = _mm256_permutevar8x32_epi32(gathered, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
    return true;
}

__attribute__((target("avx2"))) qsizetype decodeAvx2(const char* in, qsizetype n, unsigned char* out, char c62, char c63)
{
    qsizetype taken = 0;
    while (n - taken >= 48) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + taken));
        if (!decodeStep(c, out + taken / 4 * 3, c62, c63))
            break;
        taken += 32;
    }
    return taken;
}

// The same over UTF-16 units: two loads of sixteen packed to bytes (a unit above 0xFF packs to
// 0xFF, outside the alphabet), the halves put back in order.
__attribute__((target("avx2"))) qsizetype decodeAvx2(const char16_t* in, qsizetype n, unsigned char* out, char c62,
                                                     char c63)
{
    qsizetype taken = 0;
    while (n - taken >= 48) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + taken));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + taken + 16));
        const __m256i c = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
        if (!decodeStep(c, out + taken / 4 * 3, c62, c63))
            break;
        taken += 32;
    }
    return taken;
}
#endif

}  // namespace

bool Base64Lanes::available()
{
#ifdef HV_BASE64_LANES_AVX2
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

qsizetype Base64Lanes::encodeBlocks(const unsigned char* in, qsizetype n, char* out, Alphabet alphabet)
{
#ifdef HV_BASE64_LANES_AVX2
    if (available())
        return encodeAvx2(in, n, out, symbol62(alphabet), symbol63(alphabet));
#endif
    (void)in, (void)n, (void)out, (void)alphabet;
    return 0;
}

qsizetype Base64Lanes::decodeBlocks(const char* in, qsizetype n, unsigned char* out, Alphabet alphabet)
{
#ifdef HV_BASE64_LANES_AVX2
    if (available())
        return decodeAvx2(in, n, out, symbol62(alphabet), symbol63(alphabet));
#endif
    (void)in, (void)n, (void)out, (void)alphabet;
    return 0;
}

qsizetype Base64Lanes::decodeBlocks(const char16_t* in, qsizetype n, unsigned char* out, Alphabet alphabet)
{
#ifdef HV_BASE64_LANES_AVX2
    if (available())
        return decodeAvx2(in, n, out, symbol62(alphabet), symbol63(alphabet));
#endif
    (void)in, (void)n, (void)out, (void)alphabet;
    return 0;
}
