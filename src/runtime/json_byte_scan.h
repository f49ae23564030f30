#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The hot loop shared by the JSON byte readers: skipping the bytes inside a
// string that stand for themselves (printable ASCII other than the quotation
// mark and the backslash), 32 at a time in vector registers over a long run
// where the processor has AVX2, then eight at a time while none of the eight
// needs a look.
class JsonByteScan {
public:
    static bool isPlain(unsigned char c) noexcept { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

    // The first position at or after p that is not a plain byte (or end).
    static const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end) noexcept
    {
        if (end - p >= kLongRun)
            p = skipPlainBlocks(p, end);
        constexpr std::uint64_t ones = 0x0101010101010101ull;
        constexpr std::uint64_t highs = 0x8080808080808080ull;
        while (end - p >= 8) {
            std::uint64_t x;
            std::memcpy(&x, p, 8);
            const std::uint64_t quote = x ^ (ones * '"');
            const std::uint64_t backslash = x ^ (ones * '\\');
            // A byte below 0x20, a zero byte of quote/backslash (a match), or a high bit.
            const std::uint64_t flagged = ((x - ones * 0x20) & ~x) | ((quote - ones) & ~quote)
                                          | ((backslash - ones) & ~backslash) | x;
            if (flagged & highs)
                break;
            p += 8;
        }
        while (p < end && isPlain(*p))
            ++p;
        return p;
    }

private:
    static constexpr std::ptrdiff_t kLongRun = 256;
    // Whole blocks of 32 plain bytes from p; stops at the block holding the first byte that is
    // not (or where fewer than 32 are left). Without AVX2 it returns p.
    static const unsigned char* skipPlainBlocks(const unsigned char* p, const unsigned char* end) noexcept;
};
