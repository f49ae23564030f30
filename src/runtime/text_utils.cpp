#include "runtime/text_utils.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdint>
#include <cstring>

bool TextUtils::isTrimmable(char16_t c) noexcept
{
    if (c <= 0x20)
        return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

QString TextUtils::trim(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmable(text[begin].unicode()))
        ++begin;
    while (end > begin && isTrimmable(text[end - 1].unicode()))
        --end;
    return text.sliced(begin, end - begin).toString();
}

bool TextUtils::isCanonical(QStringView text) noexcept
{
    return !text.isEmpty() && !isTrimmable(text.front().unicode()) && !isTrimmable(text.back().unicode());
}

int TextUtils::compareUtf16(QStringView a, QStringView b) noexcept
{
    const qsizetype n = a.size() < b.size() ? a.size() : b.size();
    const char16_t* pa = a.utf16();
    const char16_t* pb = b.utf16();
    for (qsizetype i = 0; i < n; ++i) {
        if (pa[i] != pb[i])
            return pa[i] < pb[i] ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

#if defined(__x86_64__)
namespace {
bool textHasAvx2()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

// The leading units of p (n of them) that are ASCII, 32 at a time: a multiple of 32, stopping
// before the block that holds the first unit above 0x7F.
__attribute__((target("avx2"))) qsizetype asciiBlocksAvx2(const char16_t* p, qsizetype n)
{
    const __m256i high = _mm256_set1_epi16(short(0xFF80));
    qsizetype i = 0;
    for (; n - i >= 32; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 16));
        if (!_mm256_testz_si256(_mm256_or_si256(a, b), high))
            break;
    }
    return i;
}
}  // namespace
#endif

qsizetype TextUtils::utf8Length(QStringView text) noexcept
{
    qsizetype total = 0;
    const qsizetype n = text.size();
    const char16_t* p = text.utf16();
#if defined(__x86_64__)
    // A long text's ASCII blocks in vector registers first (a media file's symbols).
    if (n >= 256 && textHasAvx2())
        total = asciiBlocksAvx2(p, n);
    for (qsizetype i = total; i < n; ++i) {
#else
    for (qsizetype i = 0; i < n; ++i) {
#endif
        // Four ASCII units at a time (one byte each), as long texts mostly are.
        while (i + 4 <= n) {
            std::uint64_t four;
            std::memcpy(&four, p + i, 8);
            if (four & 0xFF80FF80FF80FF80ull)
                break;
            total += 4;
            i += 4;
        }
        if (i == n)
            break;
        const char16_t c = p[i];
        if (c < 0x80) {
            total += 1;
        } else if (c < 0x800) {
            total += 2;
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
            total += 4;
            ++i;
        } else {
            total += 3;  // BMP character or unpaired surrogate
        }
    }
    return total;
}

bool TextUtils::hasLoneSurrogate(QStringView text) noexcept
{
    const qsizetype n = text.size();
    const char16_t* p = text.utf16();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = p[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
                ++i;
                continue;
            }
            return true;
        }
        if (c >= 0xDC00 && c <= 0xDFFF)
            return true;
    }
    return false;
}
