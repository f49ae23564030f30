#include "runtime/byte_codecs.h"

#include <gtest/gtest.h>

namespace {
struct B64Case {
    const char* bytes;
    const char* padded;
    const char* urlUnpadded;
};

TEST(ByteCodecs, Rfc4648Vectors)
{
    const B64Case cases[] = {{"", "", ""},         {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
                             {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                             {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        const QByteArray raw(c.bytes);
        EXPECT_EQ(ByteCodecs::base64Encode(raw), QString::fromLatin1(c.padded));
        EXPECT_EQ(ByteCodecs::base64UrlEncode(raw, ByteCodecs::Padding::Unpadded), QString::fromLatin1(c.urlUnpadded));
        EXPECT_EQ(ByteCodecs::base64Decode(QString::fromLatin1(c.padded)), raw);
        EXPECT_EQ(ByteCodecs::base64UrlDecode(QString::fromLatin1(c.urlUnpadded), ByteCodecs::Padding::Unpadded), raw);
        EXPECT_EQ(ByteCodecs::base64UrlDecode(QString::fromLatin1(c.padded), ByteCodecs::Padding::Padded), raw);
    }
}

TEST(ByteCodecs, RefusesNonCanonicalForms)
{
    const char* badPadded[] = {"Zg=", "Zg", "Zh==", "Zm9=", "Z===", "Zm 9v", "Zm9v\n", "=Zg=", "Zg==Zg=="};
    for (const char* t : badPadded)
        EXPECT_FALSE(ByteCodecs::base64Decode(QString::fromLatin1(t)).has_value()) << t;
    const char* badUrl[] = {"Zg==", "Zh", "Z", "Zm9v+", "Zm9v/", "Zm8="};
    for (const char* t : badUrl)
        EXPECT_FALSE(ByteCodecs::base64UrlDecode(QString::fromLatin1(t), ByteCodecs::Padding::Unpadded).has_value()) << t;
    EXPECT_FALSE(ByteCodecs::base64Decode(QStringLiteral("-_8=")).has_value());
    EXPECT_EQ(ByteCodecs::base64UrlDecode(QStringLiteral("-_8"), ByteCodecs::Padding::Unpadded), QByteArray("\xfb\xff", 2));
}

TEST(ByteCodecs, Hex)
{
    EXPECT_EQ(ByteCodecs::hexEncode(QByteArray("\x00\xab\xff", 3)), QStringLiteral("00abff"));
    EXPECT_EQ(ByteCodecs::hexDecode(QStringLiteral("00abff")), QByteArray("\x00\xab\xff", 3));
    EXPECT_FALSE(ByteCodecs::hexDecode(QStringLiteral("00ABFF")).has_value());
    EXPECT_EQ(ByteCodecs::hexDecode(QStringLiteral("00ABff"), ByteCodecs::HexCase::Either), QByteArray("\x00\xab\xff", 3));
    EXPECT_FALSE(ByteCodecs::hexDecode(QStringLiteral("abc")).has_value());
    EXPECT_FALSE(ByteCodecs::hexDecode(QStringLiteral("zz")).has_value());
}
}  // namespace
