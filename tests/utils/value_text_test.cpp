/*
 * Checks the text form of stored JSON values and the readings from text back to numbers. The first
 * test covers of() on scalars and containers, then realText() on a table of doubles. The second
 * feeds both parsers good, extreme and malformed text, where std::nullopt means the text was
 * refused.
 */
#include "utils/value_text.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {
TEST(ValueText, TextFormOfStoredValues)
{
    EXPECT_EQ(ValueText::of(JsonValue()), QString());
    EXPECT_EQ(ValueText::of(JsonValue(34)), QStringLiteral("34"));
    EXPECT_EQ(ValueText::of(JsonValue(800.0)), QStringLiteral("800.0"));
    EXPECT_EQ(ValueText::of(JsonValue(true)), QStringLiteral("true"));
    EXPECT_EQ(ValueText::of(JsonValue(QStringLiteral(u"डॉ. शर्मा"))), QStringLiteral(u"डॉ. शर्मा"));
    // This is not JSON: strings inside a container stand without quotes, and null, which is empty
    // text on its own, is spelled out.
    EXPECT_EQ(ValueText::of(JsonValue(JsonArray{1, JsonValue(), "a"})), QStringLiteral("[1, null, a]"));
    // k stays ahead of j, so members are not sorted by name.
    EXPECT_EQ(ValueText::of(JsonValue(JsonObject{{"k", 1.5}, {"j", "x"}})), QStringLiteral("{k: 1.5, j: x}"));

    // Plain digits run from 1e-6 to just below 1e21, with .0 added to whole numbers; outside that
    // range the exponent form takes over, as in 1e-7 and 1e+21.
    const struct {
        double value;
        const char* text;
    } reals[] = {
        {0.0, "0.0"},           {-0.0, "-0.0"},      {1.0, "1.0"},          {0.1, "0.1"},
        {350.5, "350.5"},       {1e20, "100000000000000000000.0"},           {1e21, "1e+21"},
        {1.5e21, "1.5e+21"},    {1e-6, "0.000001"}, {1e-7, "1e-7"},        {1.25e-7, "1.25e-7"},
        {123456.789, "123456.789"}, {-2.5, "-2.5"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
    };
    for (const auto& r : reals)
        EXPECT_EQ(ValueText::realText(r.value), QString::fromLatin1(r.text)) << r.text;
}

TEST(ValueText, DecimalReadings)
{
    EXPECT_EQ(ValueText::parseInteger(QStringLiteral(" 42 ")), 42);
    EXPECT_EQ(ValueText::parseInteger(QStringLiteral("+7")), 7);
    EXPECT_EQ(ValueText::parseInteger(QStringLiteral("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(ValueText::parseInteger(QStringLiteral("9223372036854775807")), std::numeric_limits<std::int64_t>::max());
    // The first entry is one above the largest 64-bit value: it is refused, not wrapped.
    for (const char* bad : {"9223372036854775808", "", "-", "1.0", "0x10", "12th", "1 2"})
        EXPECT_EQ(ValueText::parseInteger(QString::fromLatin1(bad)), std::nullopt) << bad;
    EXPECT_EQ(ValueText::parseInteger(QStringLiteral(u"१२")), std::nullopt);

    EXPECT_EQ(ValueText::parseReal(QStringLiteral("800")), 800.0);
    EXPECT_EQ(ValueText::parseReal(QStringLiteral(" 8.5e2 ")), 850.0);
    EXPECT_EQ(ValueText::parseReal(QStringLiteral("5.")), 5.0);
    EXPECT_EQ(ValueText::parseReal(QStringLiteral("-.25")), -0.25);
    // For reals, out of range is not a refusal: too large gives infinity and too small gives zero.
    EXPECT_TRUE(std::isinf(*ValueText::parseReal(QStringLiteral("1e400"))));
    EXPECT_EQ(*ValueText::parseReal(QStringLiteral("1e-400")), 0.0);
    EXPECT_TRUE(std::isnan(*ValueText::parseReal(QStringLiteral("NaN"))));
    for (const char* bad : {"", ".", "e5", "1e", "1.2.3", "Rs 800", "800 INR", "1,000", "inf", "0x1p3"})
        EXPECT_EQ(ValueText::parseReal(QString::fromLatin1(bad)), std::nullopt) << bad;
}
}  // namespace
