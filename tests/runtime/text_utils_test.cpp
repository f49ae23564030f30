#include "runtime/text_utils.h"

#include <QChar>
#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

QString units(std::initializer_list<char16_t> list)
{
    QString s;
    for (char16_t c : list)
        s.append(QChar(c));
    return s;
}

TEST(TextUtils, TrimSetIsUnicodeWhiteSpacePlusByteOrderMark)
{
    // Unicode's White_Space property (PropList.txt), written out independently.
    const std::vector<char16_t> whiteSpace = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                                              0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                              0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                                              0x3000};
    for (char16_t c : whiteSpace) {
        EXPECT_TRUE(TextUtils::isTrimmable(c)) << std::hex << int(c);
        EXPECT_EQ(TextUtils::trim(units({c, u'a', c, u' ', u'b', c, c})), QStringLiteral("a") + QChar(c) + QStringLiteral(" b"))
            << std::hex << int(c);
    }
    EXPECT_TRUE(TextUtils::isTrimmable(0xFEFF));
    // Look-alikes that are not White_Space stay: zero width space, Mongolian vowel
    // separator (no longer White_Space), word joiner, soft hyphen, NUL.
    for (char16_t c : {char16_t(0x200B), char16_t(0x180E), char16_t(0x2060), char16_t(0x00AD), char16_t(0x0000)}) {
        EXPECT_FALSE(TextUtils::isTrimmable(c)) << std::hex << int(c);
        EXPECT_EQ(TextUtils::trim(units({c, u'a', c})).size(), 3) << std::hex << int(c);
    }
    // Across the whole BMP the set is Qt's space test (the Z categories, tab to CR, NEL)
    // plus U+FEFF, and nothing else.
    for (unsigned c = 0; c <= 0xFFFF; ++c) {
        const bool expected = QChar::isSpace(char32_t(c)) || c == 0xFEFF;
        ASSERT_EQ(TextUtils::isTrimmable(char16_t(c)), expected) << std::hex << c;
    }
}

TEST(TextUtils, TrimEdgesAndWhatItDiffersFromQt)
{
    struct Case {
        QString in, out;
    };
    const Case cases[] = {
        {QString(), QString()},
        {QStringLiteral(" \t\r\n "), QString()},
        {QStringLiteral("a"), QStringLiteral("a")},
        {QStringLiteral("\uFEFFclinic\uFEFF"), QStringLiteral("clinic")},
        {QStringLiteral("\u3000रोगी\u00A0"), QStringLiteral("रोगी")},
        // A supplementary character or a lone surrogate at an edge is text, not space.
        {QStringLiteral(" \U0001F600 "), QStringLiteral("\U0001F600")},
        {units({u' ', 0xD800, u' '}), units({0xD800})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TextUtils::trim(c.in), c.out) << c.in.toStdString();
    // QString::trimmed keeps a byte order mark; the application's trim removes it.
    EXPECT_EQ(QStringLiteral("\uFEFFx").trimmed(), QStringLiteral("\uFEFFx"));

    EXPECT_TRUE(TextUtils::isCanonical(QStringLiteral("a b")));
    EXPECT_FALSE(TextUtils::isCanonical(QString()));
    EXPECT_FALSE(TextUtils::isCanonical(QStringLiteral(" a")));
    EXPECT_FALSE(TextUtils::isCanonical(QStringLiteral("a\uFEFF")));
    EXPECT_FALSE(TextUtils::isCanonical(QStringLiteral("\u2029")));
}

TEST(TextUtils, OrderIsByUtf16CodeUnitNeverByLocale)
{
    // U+10000 is stored as D800 DC00 and so sorts before U+FFFF, unlike code point order;
    // capitals sort before small letters; accented letters after z.
    const QString ordered[] = {QString(),        QStringLiteral("A"), QStringLiteral("B"),      QStringLiteral("a"),
                               QStringLiteral("ab"), QStringLiteral("b"), QStringLiteral("z"),   QStringLiteral("é"),
                               QStringLiteral("क"), QStringLiteral("\U00010000"), QStringLiteral("\uFFFF")};
    for (size_t i = 0; i < std::size(ordered); ++i) {
        for (size_t j = 0; j < std::size(ordered); ++j) {
            const int c = TextUtils::compareUtf16(ordered[i], ordered[j]);
            EXPECT_EQ(c < 0, i < j) << i << ' ' << j;
            EXPECT_EQ(c == 0, i == j) << i << ' ' << j;
            EXPECT_EQ(TextUtils::lessUtf16(ordered[i], ordered[j]), i < j);
        }
    }
    // Random strings (lone surrogates included) order as QString's own code unit
    // comparison does.
    std::mt19937 rng(7);
    const char16_t alphabet[] = {u'a', u'b', u'B', 0xD800, 0xDC00, 0xFFFF, 0x00E9, 0};
    for (int n = 0; n < 5000; ++n) {
        QString a, b;
        for (int k = int(rng() % 5); k > 0; --k)
            a.append(QChar(alphabet[rng() % std::size(alphabet)]));
        for (int k = int(rng() % 5); k > 0; --k)
            b.append(QChar(alphabet[rng() % std::size(alphabet)]));
        const int expected = QString::compare(a, b, Qt::CaseSensitive);
        const int got = TextUtils::compareUtf16(a, b);
        ASSERT_EQ(got < 0, expected < 0);
        ASSERT_EQ(got == 0, expected == 0);
    }
}

TEST(TextUtils, Utf8LengthCountsLoneSurrogatesAsThreeBytes)
{
    struct Case {
        QString text;
        qsizetype bytes;
        bool lone;
    };
    const Case cases[] = {
        {QString(), 0, false},
        {QStringLiteral("a"), 1, false},
        {QStringLiteral("é"), 2, false},
        {QStringLiteral("क"), 3, false},
        {QStringLiteral("\uFFFF"), 3, false},
        {QStringLiteral("\U0001F600"), 4, false},
        {units({0xD800}), 3, true},
        {units({0xDC00}), 3, true},
        {units({u'a', 0xD83D}), 4, true},             // high surrogate at the end
        {units({0xDE00, 0xD83D}), 6, true},           // pair in the wrong order
        {units({0xD83D, 0xD83D, 0xDE00}), 7, true},  // a lone high, then a pair
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TextUtils::utf8Length(c.text), c.bytes) << c.text.size();
        EXPECT_EQ(TextUtils::hasLoneSurrogate(c.text), c.lone) << c.text.size();
        if (!c.lone) {
            EXPECT_EQ(TextUtils::utf8Length(c.text), c.text.toUtf8().size());
        }
    }
}

}  // namespace
