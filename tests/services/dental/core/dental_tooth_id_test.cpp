// FDI tooth numbers: which exist, what each one is, the surfaces a finding may name on it and
// the order stored lists keep.

#include "services/dental/core/dental_tooth_id.h"

#include <QHash>
#include <gtest/gtest.h>

TEST(DentalToothId, AcceptsExactlyTheFdiNumbersOfBothDentitions)
{
    // The tens digit is the quadrant and the units digit the position. 19 and 49 fail because a
    // permanent quadrant ends at 8, 56 and 86 because a primary one ends at 5, and 90 because
    // there is no quadrant 9. The JSON type counts too: 11.0 and "11" are refused although they
    // read as eleven.
    const std::pair<JsonValue, bool> cases[] = {
        {11, true}, {18, true}, {21, true}, {48, true}, {51, true}, {55, true}, {85, true}, {19, false},
        {49, false}, {56, false}, {86, false}, {10, false}, {50, false}, {0, false}, {-11, false},
        {90, false}, {111, false}, {JsonValue(11.0), false}, {JsonValue(QStringLiteral("11")), false},
        {JsonValue(), false}};
    for (const auto& [value, accepted] : cases)
        EXPECT_EQ(DentalToothId::tryParse(value).has_value(), accepted) << value.typeName() << " " << value.toInteger();

    // Quadrants 1 to 4 with 8 teeth and 5 to 8 with 5 teeth give 32 + 20 = 52. The sweep would
    // show a stray number that the table above does not list.
    int accepted = 0;
    for (int n = -5; n < 200; ++n)
        accepted += DentalToothId::tryParse(std::int64_t(n)).has_value();
    EXPECT_EQ(accepted, 52);
}

TEST(DentalToothId, QuadrantClassAndSurfaces)
{
    // Dereferences the result unchecked, so it may be called with existing tooth numbers and
    // nothing else.
    const auto tooth = [](int n) { return *DentalToothId::tryParse(std::int64_t(n)); };
    // The class depends on the dentition as well as the position: position 4 is a molar in 54 but
    // a premolar in 14, while position 3 is a canine in both.
    EXPECT_EQ(tooth(54).toothClass(), DentalToothClass::molar);
    EXPECT_EQ(tooth(14).toothClass(), DentalToothClass::premolar);
    EXPECT_EQ(tooth(13).toothClass(), DentalToothClass::canine);
    EXPECT_EQ(tooth(53).toothClass(), DentalToothClass::canine);
    EXPECT_EQ(tooth(22).toothClass(), DentalToothClass::incisor);
    EXPECT_EQ(tooth(38).toothClass(), DentalToothClass::molar);

    EXPECT_EQ(tooth(27).quadrant(), DentalQuadrant::upperLeftPermanent);
    EXPECT_EQ(tooth(73).quadrant(), DentalQuadrant::lowerLeftPrimary);
    EXPECT_EQ(tooth(73).dentition(), DentalDentition::primary);
    EXPECT_EQ(tooth(73).arch(), DentalArch::lower);
    EXPECT_EQ(DentalQuadrants::side(DentalQuadrant::lowerRightPermanent), DentalSide::right);
    EXPECT_EQ(DentalQuadrants::side(DentalQuadrant::upperLeftPrimary), DentalSide::left);
    EXPECT_EQ(DentalQuadrants::arch(DentalQuadrant::upperRightPrimary), DentalArch::upper);

    using S = DentalSurface;
    // The arch decides between palatal and lingual, the tooth class between occlusal and incisal.
    // 16 is an upper molar and 41 a lower incisor, so their lists differ in both places. The
    // comparison also fixes the order of the surfaces.
    EXPECT_EQ(tooth(16).applicableSurfaces(), (QList<S>{S::mesial, S::distal, S::buccal, S::palatal, S::occlusal}));
    EXPECT_EQ(tooth(41).applicableSurfaces(), (QList<S>{S::mesial, S::distal, S::buccal, S::lingual, S::incisal}));
    EXPECT_TRUE(tooth(16).acceptsSurface(S::palatal));
    EXPECT_FALSE(tooth(16).acceptsSurface(S::lingual));
    EXPECT_FALSE(tooth(16).acceptsSurface(S::incisal));
    EXPECT_FALSE(tooth(41).acceptsSurface(S::palatal));
    EXPECT_FALSE(tooth(41).acceptsSurface(S::occlusal));
    EXPECT_TRUE(tooth(84).acceptsSurface(S::occlusal));  // a primary molar

    EXPECT_EQ(tooth(11), tooth(11));
    // Lookup with a separately parsed tooth works because equal teeth hash alike.
    QHash<DentalToothId, int> byTooth{{tooth(11), 1}};
    EXPECT_EQ(byTooth.value(tooth(11)), 1);
    EXPECT_EQ(tooth(11).toString(), QStringLiteral("DentalToothId(11)"));
}

TEST(DentalToothId, CanonicalOrder)
{
    const QList<DentalToothId>& order = DentalToothId::canonicalOrder();
    QList<int> numbers;
    for (const DentalToothId& t : order)
        numbers << t.toothFdi();
    // The walk crosses the upper jaw from 18 to 28 and returns through the lower from 38 to 48,
    // then does the same for the primary teeth from 55 to 85.
    const QList<int> expected{18, 17, 16, 15, 14, 13, 12, 11, 21, 22, 23, 24, 25, 26, 27, 28, 38, 37,
                              36, 35, 34, 33, 32, 31, 41, 42, 43, 44, 45, 46, 47, 48, 55, 54, 53, 52,
                              51, 61, 62, 63, 64, 65, 75, 74, 73, 72, 71, 81, 82, 83, 84, 85};
    EXPECT_EQ(numbers, expected);
    // canonicalIndex is the inverse of the list: 18 gives 0, 48 gives 31, 55 gives 32 and 85 gives
    // 51. Changing one without the other breaks the order of sorted lists.
    for (int i = 0; i < order.size(); ++i)
        EXPECT_EQ(order.at(i).canonicalIndex(), i);
}
