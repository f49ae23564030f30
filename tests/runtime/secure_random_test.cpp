/*
 * Checks random identifiers, byte strings and bounded numbers. Since the output cannot be
 * predicted, the tests look at form, length and range, and collect results in sets to see that
 * values vary and that each possible one turns up. The canonical UUID check is also tested alone
 * against fixed texts.
 */
#include "runtime/argument_error.h"
#include "runtime/secure_random.h"

#include <QRegularExpression>
#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(SecureRandom, UuidV4HasTheCanonicalVersionFourForm)
{
    const QRegularExpression form(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    std::set<QString> seen;
    std::set<QChar> variants;
    for (int i = 0; i < 2000; ++i) {
        const QString id = SecureRandom::uuidV4();
        ASSERT_TRUE(form.match(id).hasMatch()) << id.toStdString();
        ASSERT_TRUE(SecureRandom::isCanonicalUuid(id));
        seen.insert(id);
        // Index 19 is the first digit of the fourth group: 8 + 4 + 4 digits and three dashes come
        // before it.
        variants.insert(id[19]);
    }
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_EQ(variants.size(), 4u);  // 8, 9, a and b all occur
}

TEST(SecureRandom, CanonicalUuidTextIsLowerCaseEightFourFourFourTwelve)
{
    struct Case {
        const char* text;
        bool canonical;
    };
    // The row with 12d3a-456 still has 36 characters and four dashes, so only a check of each
    // dash's position refuses it.
    const Case cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", true},  // any version
        {"00000000-0000-0000-0000-000000000000", true},
        {"123E4567-e89b-12d3-a456-426614174000", false},
        {"{123e4567-e89b-12d3-a456-426614174000}", false},
        {"123e4567e89b12d3a456426614174000", false},
        {"123e4567-e89b-12d3-a456-42661417400", false},
        {"123e4567-e89b-12d3-a456-4266141740000", false},
        {"123e4567-e89b-12d3a-456-426614174000", false},
        {"123e4567-e89b-12d3-a456-42661417400g", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SecureRandom::isCanonicalUuid(QString::fromLatin1(c.text)), c.canonical) << c.text;
}

TEST(SecureRandom, BytesAndUniformStayInRange)
{
    EXPECT_EQ(SecureRandom::bytes(0).size(), 0);
    EXPECT_THROW(SecureRandom::bytes(-1), ArgumentError);  // not a write of SIZE_MAX bytes
    EXPECT_EQ(SecureRandom::bytes(33).size(), 33);
    EXPECT_EQ(SecureRandom::secretBytes(32).size(), 32u);
    EXPECT_NE(SecureRandom::bytes(32), SecureRandom::bytes(32));
    EXPECT_EQ(SecureRandom::uniform(1), 0u);
    // An empty range has no valid result, yet the call must return 0.
    EXPECT_EQ(SecureRandom::uniform(0), 0u);
    std::set<quint64> values;
    for (int i = 0; i < 3000; ++i) {
        const quint64 v = SecureRandom::uniform(3);
        ASSERT_LT(v, 3u);
        values.insert(v);
    }
    EXPECT_EQ(values.size(), 3u);
    // Just above half the 64-bit range: nearly every second raw 64-bit value is too large, so a
    // generator that passed them through unreduced would almost surely fail within 100 draws.
    const quint64 big = (quint64(1) << 63) + 12345;
    for (int i = 0; i < 100; ++i)
        ASSERT_LT(SecureRandom::uniform(big), big);
}

}  // namespace
