#include "runtime/enum_names.h"

#include <gtest/gtest.h>

namespace {
enum class Shade { light, dark, system };

constexpr EnumNames<Shade, 3> kShades({u"light", u"dark", u"system"});

TEST(EnumNames, NamesFollowDeclarationOrderAndReadBackExactly)
{
    const std::pair<Shade, const char16_t*> expected[] = {
        {Shade::light, u"light"}, {Shade::dark, u"dark"}, {Shade::system, u"system"}};
    for (const auto& [shade, name] : expected) {
        EXPECT_EQ(kShades.name(shade), QStringView(name));
        EXPECT_EQ(kShades.fromName(name), shade);
    }
    // Only the exact text: no case folding, no trim, no prefix or extension.
    for (const char16_t* bad : {u"Light", u" dark", u"dark ", u"dar", u"darker", u""})
        EXPECT_EQ(kShades.fromName(bad), std::nullopt) << QString::fromUtf16(bad).toStdString();
    EXPECT_EQ(kShades.fromName(QStringView(u"light\0", 6)), std::nullopt);
}

TEST(EnumNames, ANameIsAnOrdinaryStringToItsHolder)
{
    QString name = kShades.name(Shade::system);
    name[0] = u'S';  // changes the copy, never the table
    EXPECT_EQ(name, u"System");
    EXPECT_EQ(kShades.name(Shade::system), u"system");
    EXPECT_EQ(kShades.name(Shade::dark).toUtf8(), QByteArray("dark"));
    // A value made by a cast outside the enumeration reads as the last name.
    EXPECT_EQ(kShades.name(static_cast<Shade>(7)), u"system");
}
}  // namespace
