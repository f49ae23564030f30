/*
 * Computes SHA-512 over many messages of equal length side by side, eight, four or one at a time
 * according to the level the caller passes. digest() fills fresh states and hands them to
 * finish(), which compresses the whole blocks where they lie, then builds padded tails and
 * compresses those. Both passes go through compress(), which picks a kernel; the vector kernels
 * are driven by compressGroups(), which fits the message count to their fixed width. No state is
 * kept between calls: the chaining values live in the caller's State array and are updated in
 * place. A caller may also begin from states that have already absorbed whole blocks, as long as
 * it tells finish() how many bytes that was.
 */
#include "storage/sha512_lanes.h"

#include "runtime/secure_buffer.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace {

// The SHA-512 round constants, one for each of the 80 rounds. All three kernels read this table,
// the vector ones by broadcasting one entry to every lane, so the order must stay that of the
// rounds.
alignas(64) const std::uint64_t K[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL, 0x3956c25bf348b538ULL,
    0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL, 0xd807aa98a3030242ULL, 0x12835b0145706fbeULL,
    0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL, 0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL,
    0xc19bf174cf692694ULL, 0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL, 0x983e5152ee66dfabULL,
    0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL, 0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL,
    0x06ca6351e003826fULL, 0x142929670a0e6e70ULL, 0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL,
    0x53380d139d95b3dfULL, 0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL, 0xd192e819d6ef5218ULL,
    0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL, 0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL,
    0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL, 0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL,
    0x682e6ff3d6b2b8a3ULL, 0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL, 0xca273eceea26619cULL,
    0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL, 0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL,
    0x113f9804bef90daeULL, 0x1b710b35131c471bULL, 0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL,
    0x431d67c49c100d4cULL, 0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// n must lie in 1 to 63: at 0 the left shift would be by 64, which is undefined for a 64-bit
// value.
inline std::uint64_t rotr(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// SHA-512 reads its message as big-endian words. The memcpy permits an unaligned p, and the swap
// relies on a little-endian host: bytes 00 00 00 00 00 00 01 02 give 0x102.
inline std::uint64_t loadBe64(const std::uint8_t* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline void storeBe64(std::uint8_t* p, std::uint64_t v)
{
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// ---- portable: one message at a time -------------------------------------------------------

void compressOne(std::uint64_t* h, const std::uint8_t* data, std::size_t blocks)
{
    // The whole 80-word schedule is expanded before the rounds start, unlike the vector kernels,
    // which keep a sliding window of 16 words.
    std::uint64_t w[80];
    for (std::size_t blk = 0; blk < blocks; ++blk, data += 128) {
        for (int t = 0; t < 16; ++t)
            w[t] = loadBe64(data + 8 * t);
        // Word t depends on words t-16, t-15, t-7 and t-2, so the expansion has to run upwards;
        // word 16, for instance, mixes words 0, 1, 9 and 14.
        for (int t = 16; t < 80; ++t) {
            const std::uint64_t s0 = rotr(w[t - 15], 1) ^ rotr(w[t - 15], 8) ^ (w[t - 15] >> 7);
            const std::uint64_t s1 = rotr(w[t - 2], 19) ^ rotr(w[t - 2], 61) ^ (w[t - 2] >> 6);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int t = 0; t < 80; ++t) {
            const std::uint64_t t1 = hh + (rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41)) + ((e & f) ^ (~e & g)) + K[t] + w[t];
            const std::uint64_t t2 = (rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
            // The working variables shift down by one place, from the last to the first so that no
            // value is overwritten before it is read. In particular e takes d + t1 before d is
            // replaced by c.
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The block's result is added to the chaining value it started from, not stored over it.
        // The sum is the input for the next block, which is why blocks of one message cannot be
        // reordered or split over lanes.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
    // The schedule begins with the message words themselves, and the rest is derived from them, so
    // it is cleared before the stack frame is given up.
    SecureBuffer::wipe(w, sizeof w);
}

// ---- AVX-512: 8 lanes ------------------------------------------------------------------------

// GCC 12's AVX-512 intrinsics pass _mm512_undefined_epi32() (a self-initialised variable) as
// the unused merge source of unmasked forms, which -Wuninitialized reports at every call site.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define HV_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))

// Words j of rows r[0..7] -> out[j] holds word j of every row (an 8x8 transpose of qwords).
HV_AVX512 inline void transpose8(const __m512i* r, __m512i* out)
{
    // In these index vectors 0 to 7 pick a word of the first operand and 8 to 15 one of the
    // second. lo1 on rows A and B therefore gives A0 B0 A2 B2 A4 B4 A6 B6. The three pairs of
    // vectors merge 2, then 4, then 8 rows.
    const __m512i lo1 = _mm512_setr_epi64(0, 8, 2, 10, 4, 12, 6, 14);
    const __m512i hi1 = _mm512_setr_epi64(1, 9, 3, 11, 5, 13, 7, 15);
    const __m512i lo2 = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
    const __m512i hi2 = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
    const __m512i lo4 = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11);
    const __m512i hi4 = _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15);
    __m512i s[8], u[8];
    // s[2k] = words 0,2,4,6 of rows 2k and 2k+1 interleaved; s[2k+1] the odd words.
    for (int k = 0; k < 4; ++k) {
        s[2 * k] = _mm512_permutex2var_epi64(r[2 * k], lo1, r[2 * k + 1]);
        s[2 * k + 1] = _mm512_permutex2var_epi64(r[2 * k], hi1, r[2 * k + 1]);
    }
    // u: rows 0-3 (k=0) and 4-7 (k=1); u[4k + p] holds words p, p+4 (p<2 from lo2) ...
    for (int k = 0; k < 2; ++k) {
        // words {0,4} and {2,6} from the even pair, {1,5} and {3,7} from the odd pair.
        u[4 * k + 0] = _mm512_permutex2var_epi64(s[4 * k], lo2, s[4 * k + 2]);      // w0 (r0..3), w4
        u[4 * k + 1] = _mm512_permutex2var_epi64(s[4 * k], hi2, s[4 * k + 2]);      // w2, w6
        u[4 * k + 2] = _mm512_permutex2var_epi64(s[4 * k + 1], lo2, s[4 * k + 3]);  // w1, w5
        u[4 * k + 3] = _mm512_permutex2var_epi64(s[4 * k + 1], hi2, s[4 * k + 3]);  // w3, w7
    }
    // Each u holds two word numbers for four rows, one per 256-bit half. Joining the low halves of
    // u[0] and u[4] gives word 0 of rows 0 to 7, and joining the high halves gives word 4; hence
    // the outputs are filled in pairs four apart.
    out[0] = _mm512_permutex2var_epi64(u[0], lo4, u[4]);
    out[4] = _mm512_permutex2var_epi64(u[0], hi4, u[4]);
    out[2] = _mm512_permutex2var_epi64(u[1], lo4, u[5]);
    out[6] = _mm512_permutex2var_epi64(u[1], hi4, u[5]);
    out[1] = _mm512_permutex2var_epi64(u[2], lo4, u[6]);
    out[5] = _mm512_permutex2var_epi64(u[2], hi4, u[6]);
    out[3] = _mm512_permutex2var_epi64(u[3], lo4, u[7]);
    out[7] = _mm512_permutex2var_epi64(u[3], hi4, u[7]);
}

// Advances eight messages by the same number of blocks. Vector k holds word k of all eight states,
// so one instruction performs the same step for each message. All eight states and data pointers
// must be valid, which compressGroups() ensures for a short group.
HV_AVX512 void compress8(Sha512Lanes::State* st, const std::uint8_t* const* data, std::size_t blocks)
{
    // The byte shuffle works within each 128-bit part of the register, so a 16-byte pattern
    // covering two words is repeated four times. This one reverses the bytes of each word.
    const __m512i bswap = _mm512_broadcast_i32x4(_mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8));
    const __m512i ror8 = _mm512_broadcast_i32x4(_mm_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
    // Offsets counted in 8-byte words: consecutive states must lie 64 bytes apart, so word k of
    // state 3 is found 24 words after word k of state 0. The same offsets serve the scatter at the
    // end.
    const __m512i stride = _mm512_setr_epi64(0, 8, 16, 24, 32, 40, 48, 56);
    __m512i h[8];
    for (int k = 0; k < 8; ++k)
        h[k] = _mm512_i64gather_epi64(stride, &st[0].h[k], 8);
    for (std::size_t blk = 0; blk < blocks; ++blk) {
        __m512i w[16], r[8];
        const std::size_t off = blk * 128;
        // A 128-byte block fills two registers per message. The first half transposes into w[0..7]
        // and the second into w[8..15], after which w[t] holds word t of all eight messages.
        for (int half = 0; half < 2; ++half) {
            for (int i = 0; i < 8; ++i)
                r[i] = _mm512_loadu_si512(data[i] + off + 64 * half);
            transpose8(r, w + 8 * half);
        }
        // The swap is done after the transpose, which moves whole words and does not care about
        // the byte order inside them.
        for (int t = 0; t < 16; ++t)
            w[t] = _mm512_shuffle_epi8(w[t], bswap);
        __m512i a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        // The 80 rounds run as five passes over a 16-word window. The first pass uses the message
        // words as loaded; the later ones replace each word just before its round needs it.
        for (int base = 0; base < 80; base += 16) {
#pragma GCC unroll 16
            for (int j = 0; j < 16; ++j) {
                if (base > 0) {
                    // Before the update, w[j] still holds word t-16, where t = base + j. The other
                    // inputs are found modulo 16: for t = 19, j is 3, w[4] is word 4, w[12] is
                    // word 12, and w[1] is word 17, already replaced in this pass. Going through j
                    // out of order would mix old and new words.
                    const __m512i w15 = w[(j + 1) & 15], w2 = w[(j + 14) & 15];
                    // The rotation by 8 is a byte shuffle, which runs beside the shifts.
                    const __m512i s0 = _mm512_ternarylogic_epi64(_mm512_ror_epi64(w15, 1), _mm512_shuffle_epi8(w15, ror8),
                                                                 _mm512_srli_epi64(w15, 7), 0x96);
                    const __m512i s1 = _mm512_ternarylogic_epi64(_mm512_ror_epi64(w2, 19), _mm512_ror_epi64(w2, 61),
                                                                 _mm512_srli_epi64(w2, 6), 0x96);
                    w[j] = _mm512_add_epi64(_mm512_add_epi64(w[j], s0), _mm512_add_epi64(w[(j + 9) & 15], s1));
                }
                // The last argument is the truth table of a three-input function: 0x96 is the XOR
                // of all three, so one instruction does the work of two.
                const __m512i S1 = _mm512_ternarylogic_epi64(_mm512_ror_epi64(e, 14), _mm512_ror_epi64(e, 18),
                                                             _mm512_ror_epi64(e, 41), 0x96);
                // Table 0xCA selects bit by bit: f where e is 1, g where e is 0.
                const __m512i ch = _mm512_ternarylogic_epi64(e, f, g, 0xCA);
                const __m512i kw = _mm512_add_epi64(w[j], _mm512_set1_epi64(std::int64_t(K[base + j])));
                const __m512i t1 = _mm512_add_epi64(_mm512_add_epi64(hh, S1), _mm512_add_epi64(ch, kw));
                const __m512i S0 = _mm512_ternarylogic_epi64(_mm512_ror_epi64(a, 28), _mm512_ror_epi64(a, 34),
                                                             _mm512_ror_epi64(a, 39), 0x96);
                // Table 0xE8 gives the majority of the three bits, so a=1, b=0, c=1 yields 1.
                const __m512i maj = _mm512_ternarylogic_epi64(a, b, c, 0xE8);
                hh = g;
                g = f;
                f = e;
                e = _mm512_add_epi64(d, t1);
                d = c;
                c = b;
                b = a;
                a = _mm512_add_epi64(t1, _mm512_add_epi64(S0, maj));
            }
        }
        h[0] = _mm512_add_epi64(h[0], a);
        h[1] = _mm512_add_epi64(h[1], b);
        h[2] = _mm512_add_epi64(h[2], c);
        h[3] = _mm512_add_epi64(h[3], d);
        h[4] = _mm512_add_epi64(h[4], e);
        h[5] = _mm512_add_epi64(h[5], f);
        h[6] = _mm512_add_epi64(h[6], g);
        h[7] = _mm512_add_epi64(h[7], hh);
    }
    for (int k = 0; k < 8; ++k)
        _mm512_i64scatter_epi64(&st[0].h[k], stride, h[k], 8);
    // The chaining values of a keyed hash are as good as the key: none stays behind on the stack.
    SecureBuffer::wipe(h, sizeof h);
}

#pragma GCC diagnostic pop

// ---- AVX2: 4 lanes ---------------------------------------------------------------------------

#define HV_AVX2 __attribute__((target("avx2")))

// AVX2 has no 64-bit rotate instruction, so it is put together from two shifts. Rotations by 8 use
// a byte shuffle in the kernel instead, one instruction in place of three.
HV_AVX2 inline __m256i ror256(__m256i x, int n)
{
    return _mm256_or_si256(_mm256_srli_epi64(x, n), _mm256_slli_epi64(x, 64 - n));
}

// The four-lane counterpart of compress8(), with the same layout and the same 16-word window. The
// differences come from the instruction set: no gather of the states, no rotate, and no
// three-input logic.
HV_AVX2 void compress4(Sha512Lanes::State* st, const std::uint8_t* const* data, std::size_t blocks)
{
    const __m256i bswap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                           15, 14, 13, 12, 11, 10, 9, 8);
    // A rotation right by 8 bits moves byte i+1 of each little-endian word to byte i.
    const __m256i ror8 = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3, 4, 5, 6, 7, 0, 9,
                                          10, 11, 12, 13, 14, 15, 8);
    __m256i h[8];
    for (int k = 0; k < 8; ++k)
        h[k] = _mm256_setr_epi64x(std::int64_t(st[0].h[k]), std::int64_t(st[1].h[k]), std::int64_t(st[2].h[k]),
                                  std::int64_t(st[3].h[k]));
    for (std::size_t blk = 0; blk < blocks; ++blk) {
        __m256i w[16];
        const std::size_t off = blk * 128;
        // Each turn loads 32 bytes from each message and transposes them into four schedule words,
        // so four turns cover the 128-byte block.
        for (int q = 0; q < 4; ++q) {
            __m256i r[4];
            for (int i = 0; i < 4; ++i)
                r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data[i] + off + 32 * q));
            // The unpacks work within 128-bit halves: t0 holds word 0 of messages 0 and 1 in its
            // low half and word 2 of both in its high half. t2 holds the same for messages 2 and
            // 3.
            const __m256i t0 = _mm256_unpacklo_epi64(r[0], r[1]);
            const __m256i t1 = _mm256_unpackhi_epi64(r[0], r[1]);
            const __m256i t2 = _mm256_unpacklo_epi64(r[2], r[3]);
            const __m256i t3 = _mm256_unpackhi_epi64(r[2], r[3]);
            // Selector 0x20 joins the low halves, giving words 0 and 1 of the group of four; 0x31
            // joins the high halves, giving words 2 and 3. The lane order stays that of the
            // messages.
            w[4 * q + 0] = _mm256_shuffle_epi8(_mm256_permute2x128_si256(t0, t2, 0x20), bswap);
            w[4 * q + 1] = _mm256_shuffle_epi8(_mm256_permute2x128_si256(t1, t3, 0x20), bswap);
            w[4 * q + 2] = _mm256_shuffle_epi8(_mm256_permute2x128_si256(t0, t2, 0x31), bswap);
            w[4 * q + 3] = _mm256_shuffle_epi8(_mm256_permute2x128_si256(t1, t3, 0x31), bswap);
        }
        __m256i a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int base = 0; base < 80; base += 16) {
#pragma GCC unroll 16
            for (int j = 0; j < 16; ++j) {
                if (base > 0) {
                    // The window is indexed as in compress8(): positions j+1, j+14 and j+9 modulo
                    // 16 are words t-15, t-2 and t-7, and w[j] is word t-16 until it is
                    // overwritten.
                    const __m256i w15 = w[(j + 1) & 15], w2 = w[(j + 14) & 15];
                    const __m256i s0 = _mm256_xor_si256(_mm256_xor_si256(ror256(w15, 1), _mm256_shuffle_epi8(w15, ror8)),
                                                        _mm256_srli_epi64(w15, 7));
                    const __m256i s1 = _mm256_xor_si256(_mm256_xor_si256(ror256(w2, 19), ror256(w2, 61)),
                                                        _mm256_srli_epi64(w2, 6));
                    w[j] = _mm256_add_epi64(_mm256_add_epi64(w[j], s0), _mm256_add_epi64(w[(j + 9) & 15], s1));
                }
                const __m256i S1 = _mm256_xor_si256(_mm256_xor_si256(ror256(e, 14), ror256(e, 18)), ror256(e, 41));
                // Ch = (e & f) ^ (~e & g)
                const __m256i ch = _mm256_xor_si256(_mm256_and_si256(e, f), _mm256_andnot_si256(e, g));
                const __m256i kw = _mm256_add_epi64(w[j], _mm256_set1_epi64x(std::int64_t(K[base + j])));
                const __m256i t1 = _mm256_add_epi64(_mm256_add_epi64(hh, S1), _mm256_add_epi64(ch, kw));
                const __m256i S0 = _mm256_xor_si256(_mm256_xor_si256(ror256(a, 28), ror256(a, 34)), ror256(a, 39));
                // Maj = (a & b) | (c & (a | b))
                const __m256i maj = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
                hh = g;
                g = f;
                f = e;
                e = _mm256_add_epi64(d, t1);
                d = c;
                c = b;
                b = a;
                a = _mm256_add_epi64(t1, _mm256_add_epi64(S0, maj));
            }
        }
        h[0] = _mm256_add_epi64(h[0], a);
        h[1] = _mm256_add_epi64(h[1], b);
        h[2] = _mm256_add_epi64(h[2], c);
        h[3] = _mm256_add_epi64(h[3], d);
        h[4] = _mm256_add_epi64(h[4], e);
        h[5] = _mm256_add_epi64(h[5], f);
        h[6] = _mm256_add_epi64(h[6], g);
        h[7] = _mm256_add_epi64(h[7], hh);
    }
    // AVX2 has no scatter, so each vector goes through this aligned array and is dealt out word by
    // word. The array and h both hold chaining values and are wiped for the reason given in
    // compress8().
    alignas(32) std::uint64_t lanes[4];
    for (int k = 0; k < 8; ++k) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), h[k]);
        for (int i = 0; i < 4; ++i)
            st[i].h[k] = lanes[i];
    }
    SecureBuffer::wipe(lanes, sizeof lanes);
    SecureBuffer::wipe(h, sizeof h);
}

using GroupKernel = void (*)(Sha512Lanes::State*, const std::uint8_t* const*, std::size_t);

// Full groups run in place; a last, partial group runs on copies with its empty lanes
// repeating the first message, and only the real lanes are copied back.
void compressGroups(GroupKernel kernel, std::size_t width, std::size_t count, Sha512Lanes::State* states,
                    const std::uint8_t* const* data, std::size_t blocks)
{
    std::size_t i = 0;
    // Stops at the last full group. With width 8 and count 11, one group runs in place, i ends at
    // 8 and three messages are left for the copies below.
    for (; i + width <= count; i += width)
        kernel(states + i, data + i, blocks);
    if (i == count)
        return;
    // Eight entries are enough for the widest kernel; a width above 8 would overrun both arrays.
    Sha512Lanes::State tmp[8];
    const std::uint8_t* ptrs[8];
    const std::size_t n = count - i;
    for (std::size_t j = 0; j < width; ++j) {
        // The kernel reads and writes all of its lanes, so the spare ones need valid memory. In
        // the example of 11 messages, lanes 0 to 2 take states 8 to 10 and lanes 3 to 7 repeat
        // state 8; their results are dropped.
        tmp[j] = states[i + (j < n ? j : 0)];
        ptrs[j] = data[i + (j < n ? j : 0)];
    }
    kernel(tmp, ptrs, blocks);
    std::copy(tmp, tmp + n, states + i);
    SecureBuffer::wipe(tmp, sizeof tmp);
}

}  // namespace

// The standard SHA-512 starting value, for a message hashed from its first byte. A hash resumed
// after a prefix starts from its saved state instead.
Sha512Lanes::State Sha512Lanes::initial()
{
    return State{{0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
                  0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL}};
}

// The numbers must agree with the widths compress() passes to compressGroups(). A level that is
// neither vector case counts as one lane.
int Sha512Lanes::laneCount(LaneLevel level)
{
    switch (level) {
    case LaneLevel::Avx512:
        return 8;
    case LaneLevel::Avx2:
        return 4;
    case LaneLevel::Portable:
        break;
    }
    return 1;
}

// Absorbs the same number of 128-byte blocks into each state, in place and without padding. Each
// data[i] must have blocks * 128 readable bytes, with no alignment required. The processor must
// support the level given, since the kernel's instructions are executed directly.
void Sha512Lanes::compress(LaneLevel level, std::size_t count, State* states, const std::uint8_t* const* data,
                           std::size_t blocks)
{
    // Zero blocks is an ordinary case: finish() asks for it whenever a is shorter than one block.
    if (blocks == 0 || count == 0)
        return;
    switch (level) {
    case LaneLevel::Avx512:
        compressGroups(compress8, 8, count, states, data, blocks);
        return;
    case LaneLevel::Avx2:
        compressGroups(compress4, 4, count, states, data, blocks);
        return;
    case LaneLevel::Portable:
        break;
    }
    for (std::size_t i = 0; i < count; ++i)
        compressOne(states[i].h, data[i], blocks);
}

// Ends messages made of a followed by b, all with the same lengths, and leaves the final chaining
// values in states; store() turns them into bytes. absorbed counts the bytes already in the states
// and must be a multiple of 128. b may be null when lenB is 0. The tail must fit three blocks, so
// lenA % 128 + lenB may be at most 367.
void Sha512Lanes::finish(LaneLevel level, std::size_t count, State* states, std::uint64_t absorbed,
                         const std::uint8_t* const* a, std::size_t lenA, const std::uint8_t* const* b, std::size_t lenB)
{
    // Whole blocks of a are read where they lie; the rest of a, b and the padding go through a
    // small buffer per message (at most three blocks: under 128 + 128 + 17 bytes).
    const std::size_t full = lenA / blockSize;
    compress(level, count, states, a, full);
    const std::size_t restA = lenA % blockSize;
    // The 17 bytes are the 0x80 marker and the 16-byte length, rounded up to whole blocks. A
    // remainder of 111 bytes still fits one block (111 + 17 = 128), while 112 needs two. For lenA
    // 300 and lenB 16, two blocks are read in place, 44 bytes remain and the tail is one block.
    const std::size_t tailBlocks = (restA + lenB + 17 + blockSize - 1) / blockSize;
    // The length in the padding covers the whole message, including what was absorbed before this
    // call; leaving that out would give a different digest.
    const std::uint64_t total = absorbed + lenA + lenB;
    // Sixteen is a multiple of both vector widths, so a full chunk splits into full groups and
    // only the last chunk can need the padded copies. It also bounds the stack buffer whatever the
    // count.
    constexpr std::size_t chunk = 16;
    alignas(64) std::uint8_t tails[chunk][3 * blockSize];
    const std::uint8_t* ptrs[chunk];
    for (std::size_t first = 0; first < count; first += chunk) {
        const std::size_t n = std::min(chunk, count - first);
        for (std::size_t j = 0; j < n; ++j) {
            std::uint8_t* t = tails[j];
            // The padding between the marker and the length must be zero, and the buffer still
            // holds the previous chunk's tails after the first turn.
            std::memset(t, 0, tailBlocks * blockSize);
            std::memcpy(t, a[first + j] + full * blockSize, restA);
            if (lenB)
                std::memcpy(t + restA, b[first + j], lenB);
            t[restA + lenB] = 0x80;
            // The length is stored in bits as a 128-bit big-endian number. Multiplying the byte
            // count by 8 can carry out of 64 bits, and the top three bits go into the upper word.
            // For 200 bytes the upper word is 0 and the lower is 1600.
            storeBe64(t + tailBlocks * blockSize - 16, total >> 61);
            storeBe64(t + tailBlocks * blockSize - 8, total << 3);
            ptrs[j] = t;
        }
        compress(level, n, states + first, ptrs, tailBlocks);
    }
    // The tails hold copies of message bytes, so they are cleared once the last chunk is done.
    SecureBuffer::wipe(tails, sizeof tails);
}

// Hashes count separate messages of len bytes, writing 64 bytes to each out[i]. An empty message
// works too: it becomes a single block of padding.
void Sha512Lanes::digest(LaneLevel level, std::size_t count, const std::uint8_t* const* msgs, std::size_t len,
                         std::uint8_t* const* out)
{
    constexpr std::size_t chunk = 16;
    State st[chunk];
    for (std::size_t first = 0; first < count; first += chunk) {
        const std::size_t n = std::min(chunk, count - first);
        // finish() overwrites the states with results, so they are set back to the starting value
        // for each chunk.
        std::fill(st, st + n, initial());
        finish(level, n, st, 0, msgs + first, len, nullptr, 0);
        for (std::size_t j = 0; j < n; ++j)
            store(st[j], out[first + j]);
    }
}

// Writes the eight words in big-endian order, the byte form of a SHA-512 digest; out must have
// room for 64 bytes and needs no alignment.
void Sha512Lanes::store(const State& state, std::uint8_t* out)
{
    for (int k = 0; k < 8; ++k)
        storeBe64(out + 8 * k, state.h[k]);
}
