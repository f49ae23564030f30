/*
 * Checks the text forms of reals and integers, first against fixed expectations and then by a
 * round trip over random bit patterns. The table pins layout, such as where exponent form begins
 * and when ".0" is added; the round trip pins precision, by parsing the text with std::from_chars
 * and comparing bits.
 */
#include "runtime/number_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {
struct RealCase {
    double value;
    const char* text;
};

TEST(NumberText, RealsInShortestEcmaScriptFormWithRealMarks)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Shortest means the fewest digits that still read back to the same double: 0.1 + 0.2 needs
    // all 17, because 0.3 is a different double.
    const RealCase cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {2.0, "2.0"},
        {-2.0, "-2.0"},
        {100.0, "100.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {-1.5, "-1.5"},
        {4.35, "4.35"},
        {123456789.125, "123456789.125"},
        {9007199254740992.0, "9007199254740992.0"},
        {1e16, "10000000000000000.0"},
        {1.23e20, "123000000000000000000.0"},
        {1e20, "100000000000000000000.0"},  // exponent 20: still plain
        {1e21, "1e+21"},                    // exponent 21: exponent form, no ".0"
        {-1e21, "-1e+21"},
        {1.5e21, "1.5e+21"},
        {123456789012345680000.0, "123456789012345680000.0"},
        {1.2345678901234568e21, "1.2345678901234568e+21"},
        {0.000001, "0.000001"},  // exponent -6: plain
        {0.00000123, "0.00000123"},
        {1e-7, "1e-7"},          // exponent -7: exponent form
        {1.5e-7, "1.5e-7"},
        {-1.5e-7, "-1.5e-7"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::nan(""), "NaN"},
        {inf, "Infinity"},
        {-inf, "-Infinity"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NumberText::realText(c.value), QLatin1String(c.text)) << c.text;
}

TEST(NumberText, IntegersAsPlainDigits)
{
    EXPECT_EQ(NumberText::integerText(0), QStringLiteral("0"));
    EXPECT_EQ(NumberText::integerText(-42), QStringLiteral("-42"));
    // The minimum has no positive counterpart in 64 bits, so negating it before printing would
    // overflow.
    EXPECT_EQ(NumberText::integerText(std::numeric_limits<std::int64_t>::min()), QStringLiteral("-9223372036854775808"));
    EXPECT_EQ(NumberText::integerText(std::numeric_limits<std::int64_t>::max()), QStringLiteral("9223372036854775807"));
}

// Every finite double, whatever its layout, reads back to the same bits.
TEST(NumberText, RealTextReadsBackToTheSameDouble)
{
    std::mt19937_64 rng(20240611);
    char buffer[NumberText::MaxRealLength];
    int checked = 0;
    for (int i = 0; i < 200000; ++i) {
        // Two of every four rounds keep the raw pattern. The third kind replaces the exponent
        // field with 953 to 1092, that is magnitudes from 2^-70 to just under 2^70.
        std::uint64_t bits = rng();
        if (i % 4 == 1)
            bits &= 0x800FFFFFFFFFFFFFull;  // subnormals and zeros
        else if (i % 4 == 2)
            bits = (bits & 0x800FFFFFFFFFFFFFull) | (std::uint64_t(1023 + int(rng() % 140) - 70) << 52);  // near 1
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // An exponent field of all ones is an infinity or a NaN, which has no digits to read back.
        if (!std::isfinite(d))
            continue;
        // The returned length marks the end of the text; everything below uses it and expects no
        // terminator.
        const int n = NumberText::formatReal(d, buffer);
        ASSERT_LE(n, NumberText::MaxRealLength);
        double back = 0;
        const auto r = std::from_chars(buffer, buffer + n, back);
        ASSERT_EQ(r.ec, std::errc()) << std::string(buffer, size_t(n));
        std::uint64_t backBits;
        std::memcpy(&backBits, &back, sizeof back);
        // Bits are compared because 0.0 == -0.0 holds, which would hide a lost sign.
        ASSERT_EQ(backBits, bits) << std::string(buffer, size_t(n));
        ++checked;
    }
    // Guards against a loop that passes only because it skipped nearly everything.
    EXPECT_GT(checked, 190000);
}
}  // namespace
