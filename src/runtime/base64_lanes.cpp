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

// The decoder's tables for one alphabet, worked out from the alphabet itself. A symbol's high
// and low nibbles each pick a byte (`high`, `low`), and the symbol is in the alphabet exactly when
// the two share no bit: each bit stands for a group of high nibbles with the same set of valid
// low nibbles, and `low` holds the bits of the groups where that low nibble is not valid. A
// symbol's value is itself plus `roll` by its high nibble (the offset of the letters or digits
// there), corrected for the alphabet's two last symbols.
struct DecodeTables {
    signed char low[32];
    signed char high[32];
    signed char roll[32];
    char c62;
    char c63;
    signed char fix62;
    signed char fix63;
};

constexpr int valueOf(char c, char c62, char c63)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == c62)
        return 62;
    if (c == c63)
        return 63;
    return -1;
}

constexpr bool isLetterOrDigit(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

constexpr DecodeTables tablesFor(char c62, char c63)
{
    DecodeTables t{};
    t.c62 = c62;
    t.c63 = c63;
    unsigned valid[16] = {};
    for (int h = 0; h < 8; ++h)
        for (int l = 0; l < 16; ++l)
            if (valueOf(char(h * 16 + l), c62, c63) >= 0)
                valid[h] |= 1u << l;
    int groupOf[16] = {};
    unsigned groupValid[16] = {};
    int groups = 0;
    for (int h = 0; h < 16; ++h) {
        int g = 0;
        while (g < groups && groupValid[g] != valid[h])
            ++g;
        if (g == groups)
            groupValid[groups++] = valid[h];
        groupOf[h] = g;
    }
    // Six groups for either alphabet; a byte holds eight bits.
    for (int h = 0; h < 16; ++h)
        t.high[h] = t.high[h + 16] = static_cast<signed char>(1 << groupOf[h]);
    for (int l = 0; l < 16; ++l) {
        unsigned bits = 0;
        for (int g = 0; g < groups; ++g)
            if (!(groupValid[g] & (1u << l)))
                bits |= 1u << g;
        t.low[l] = t.low[l + 16] = static_cast<signed char>(bits);
    }
    for (int h = 0; h < 8; ++h) {
        int roll = 0;
        for (int l = 0; l < 16; ++l)
            if (isLetterOrDigit(char(h * 16 + l)))
                roll = valueOf(char(h * 16 + l), c62, c63) - (h * 16 + l);
        t.roll[h] = t.roll[h + 16] = static_cast<signed char>(roll);
    }
    t.fix62 = static_cast<signed char>(62 - c62 - t.roll[(c62 >> 4) & 15]);
    t.fix63 = static_cast<signed char>(63 - c63 - t.roll[(c63 >> 4) & 15]);
    return t;
}

constexpr DecodeTables kStandardTables = tablesFor('+', '/');
constexpr DecodeTables kUrlTables = tablesFor('-', '_');
static_assert(kUrlTables.fix63 == 33 && kStandardTables.fix62 == 19 && kStandardTables.fix63 == 16);

const DecodeTables& tablesOf(char c62) { return c62 == '-' ? kUrlTables : kStandardTables; }

// 32 symbols as bytes: checked by the nibble tables (a byte of 0x80 or above has a high nibble
// with no valid low one), moved to their 6-bit values, then pairs merged to 12 bits, pairs of
// those to 24, and the three bytes of each lane gathered. False when any symbol is outside the
// alphabet.
__attribute__((target("avx2"))) inline __m256i decodeTable(const signed char* bytes)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

__attribute__((target("avx2"))) inline bool decodeStep(__m256i c, unsigned char* out, const DecodeTables& t)
{
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(c, 4), _mm256_set1_epi8(0x0F));
    const __m256i lo = _mm256_and_si256(c, _mm256_set1_epi8(0x0F));
    const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(decodeTable(t.low), lo), _mm256_shuffle_epi8(decodeTable(t.high), hi));
    if (!_mm256_testz_si256(bad, bad))
        return false;
    const __m256i fix = _mm256_or_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(c, _mm256_set1_epi8(t.c62)), _mm256_set1_epi8(char(t.fix62))),
        _mm256_and_si256(_mm256_cmpeq_epi8(c, _mm256_set1_epi8(t.c63)), _mm256_set1_epi8(char(t.fix63))));
    const __m256i values = _mm256_add_epi8(_mm256_add_epi8(c, _mm256_shuffle_epi8(decodeTable(t.roll), hi)), fix);
    const __m256i twelve = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i lanes = _mm256_madd_epi16(twelve, _mm256_set1_epi32(0x00011000));
    const __m256i gathered = _mm256_shuffle_epi8(
        lanes, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8, 14,
                                13, 12, -1, -1, -1, -1));
    const __m256i bytes = _mm256_permutevar8x32_epi32(gathered, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
    return true;
}

__attribute__((target("avx2"))) qsizetype decodeAvx2(const char* in, qsizetype n, unsigned char* out, char c62)
{
    const DecodeTables& t = tablesOf(c62);
    qsizetype taken = 0;
    while (n - taken >= 48) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + taken));
        if (!decodeStep(c, out + taken / 4 * 3, t))
            break;
        taken += 32;
    }
    return taken;
}

// The same over UTF-16 units: two loads of sixteen packed to bytes (a unit above 0xFF packs to
// 0xFF, outside the alphabet), the halves put back in order.
__attribute__((target("avx2"))) qsizetype decodeAvx2(const char16_t* in, qsizetype n, unsigned char* out, char c62)
{
    const DecodeTables& t = tablesOf(c62);
    qsizetype taken = 0;
    while (n - taken >= 48) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + taken));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + taken + 16));
        const __m256i c = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
        if (!decodeStep(c, out + taken / 4 * 3, t))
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
        return decodeAvx2(in, n, out, symbol62(alphabet));
#endif
    (void)in, (void)n, (void)out, (void)alphabet;
    return 0;
}

qsizetype Base64Lanes::decodeBlocks(const char16_t* in, qsizetype n, unsigned char* out, Alphabet alphabet)
{
#ifdef HV_BASE64_LANES_AVX2
    if (available())
        return decodeAvx2(in, n, out, symbol62(alphabet));
#endif
    (void)in, (void)n, (void)out, (void)alphabet;
    return 0;
}
