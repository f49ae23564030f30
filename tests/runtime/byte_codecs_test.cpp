/*
 * Pins down the Base64, Base64url and hex codecs: known vectors, round trips, and above all what
 * the decoders refuse. A decoder returns an empty optional for text that is not the one canonical
 * spelling in the requested form, so padding and letter case are chosen by the caller and checked
 * strictly. The single-digit helpers signal failure with -1 instead, which no digit value can
 * equal.
 */
#include "runtime/byte_codecs.h"

#include <gtest/gtest.h>

namespace {
// One input with its two spellings; the padded one also serves as padded Base64url, as none of the
// vectors contains '+' or '/'.
struct B64Case {
    const char* bytes;
    const char* padded;
    const char* urlUnpadded;
};

TEST(ByteCodecs, Rfc4648Vectors)
{
    // "f" is 01100110: the first six bits give 25, 'Z', and the last two, filled up with four zero
    // bits, give 32, 'g'. Two '=' complete the group of four.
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
    // "Zh==" has a proper shape, but 'h' is 33, 100001, so the four bits beyond the first byte are
    // not zero. "Zm9=" fails alike: '9' is 61, 111101, with 01 left over. Accepting them would
    // give one value several spellings.
    const char* badPadded[] = {"Zg=", "Zg", "Zh==", "Zm9=", "Z===", "Zm 9v", "Zm9v\n", "=Zg=", "Zg==Zg=="};
    for (const char* t : badPadded)
        EXPECT_FALSE(ByteCodecs::base64Decode(QString::fromLatin1(t)).has_value()) << t;
    const char* badUrl[] = {"Zg==", "Zh", "Z", "Zm9v+", "Zm9v/", "Zm8="};
    for (const char* t : badUrl)
        EXPECT_FALSE(ByteCodecs::base64UrlDecode(QString::fromLatin1(t), ByteCodecs::Padding::Unpadded).has_value()) << t;
    // In the Url alphabet these symbols are 62, 63 and 60, which make the bytes FB FF; the
    // standard decoder must not know '-' and '_'.
    EXPECT_FALSE(ByteCodecs::base64Decode(QStringLiteral("-_8=")).has_value());
    EXPECT_EQ(ByteCodecs::base64UrlDecode(QStringLiteral("-_8"), ByteCodecs::Padding::Unpadded), QByteArray("\xfb\xff", 2));
}

TEST(ByteCodecs, Hex)
{
    // The explicit length matters: without it the leading zero byte would end the array.
    EXPECT_EQ(ByteCodecs::hexEncode(QByteArray("\x00\xab\xff", 3)), QStringLiteral("00abff"));
    EXPECT_EQ(ByteCodecs::hexDecode(QStringLiteral("00abff")), QByteArray("\x00\xab\xff", 3));
    EXPECT_FALSE(ByteCodecs::hexDecode(QStringLiteral("00ABFF")).has_value());
    EXPECT_EQ(ByteCodecs::hexDecode(QStringLiteral("00ABff"), ByteCodecs::HexCase::Either), QByteArray("\x00\xab\xff", 3));
    EXPECT_FALSE(ByteCodecs::hexDecode(QStringLiteral("abc")).has_value());
    EXPECT_FALSE(ByteCodecs::hexDecode(QStringLiteral("zz")).has_value());
}
TEST(ByteCodecs, EveryLengthRoundTripsInEachForm)
{
    // Lengths 0 to 70 cover each remainder of 3 many times over; the bytes cover 0x00-0xFF.
    QByteArray bytes;
    for (int n = 0; n <= 70; ++n) {
        for (auto p : {ByteCodecs::Padding::Padded, ByteCodecs::Padding::Unpadded}) {
            const QString url = ByteCodecs::base64UrlEncode(bytes, p);
            EXPECT_EQ(ByteCodecs::base64UrlDecode(url, p), bytes) << n;
            EXPECT_FALSE(url.contains(u'+') || url.contains(u'/'));
            // Padding shows exactly when the last group is short: n = 4 leaves one byte over and
            // gets "==", n = 6 gets none.
            EXPECT_EQ(url.contains(u'='), p == ByteCodecs::Padding::Padded && n % 3 != 0) << n;
        }
        EXPECT_EQ(ByteCodecs::base64Decode(ByteCodecs::base64Encode(bytes)), bytes) << n;
        EXPECT_EQ(ByteCodecs::hexDecode(ByteCodecs::hexEncode(bytes)), bytes) << n;
        EXPECT_EQ(ByteCodecs::hexDecode(ByteCodecs::hexEncodeUpper(bytes), ByteCodecs::HexCase::Upper), bytes) << n;
        // Appended after the checks, so round n works on n bytes and round 0 on none. The first
        // ones are 0x29, 0x72, 0xBB and 0x04.
        bytes.append(char((n * 73 + 41) & 0xFF));
    }
}

TEST(ByteCodecs, RefusesLettersOutsideAscii)
{
    // Full-width and accented look-alikes are not digits of any alphabet.
    EXPECT_FALSE(ByteCodecs::hexDecode(QStringLiteral("\uFF41\uFF42")).has_value());
    EXPECT_FALSE(ByteCodecs::hexDecode(QStringLiteral("0\u0661")).has_value());  // Arabic-Indic one
    EXPECT_FALSE(ByteCodecs::base64Decode(QStringLiteral("Zm9\u00E9")).has_value());
    EXPECT_FALSE(ByteCodecs::base64UrlDecode(QStringLiteral("Zm\uFF59"), ByteCodecs::Padding::Unpadded).has_value());
    EXPECT_FALSE(ByteCodecs::hexDecode(QStringLiteral("ab"), ByteCodecs::HexCase::Upper).has_value());
    EXPECT_FALSE(ByteCodecs::base64UrlDecode(QStringLiteral("Zg"), ByteCodecs::Padding::Padded).has_value());
    EXPECT_FALSE(ByteCodecs::base64UrlDecode(QStringLiteral("Zm8=="), ByteCodecs::Padding::Padded).has_value());
}

TEST(ByteCodecs, HexDigitsOneAtATime)
{
    // Both cases are digits here; anything else, a look-alike included, is not.
    EXPECT_EQ(ByteCodecs::hexQuadValue("09aF"), 0x09AF);
    EXPECT_EQ(ByteCodecs::hexQuadValue(reinterpret_cast<const unsigned char*>("FfFf")), 0xFFFF);
    EXPECT_EQ(ByteCodecs::hexQuadValue(u"D83d"), 0xD83D);
    // U+0130 has the low byte 0x30, which is '0', so cutting units down to bytes would accept it.
    // "-001" would pass a number parser that takes a sign.
    for (const char16_t* bad : {u"00g0", u"0 00", u"000\uFF10", u"\u0130000", u"-001"})
        EXPECT_EQ(ByteCodecs::hexQuadValue(bad), -1) << QString::fromUtf16(bad).toStdString();
    // The literal is split because a hex escape runs on over hex digits and would swallow the
    // zeros.
    EXPECT_EQ(ByteCodecs::hexQuadValue(reinterpret_cast<const unsigned char*>("\xC3\xA9" "00")), -1);
    // These six are the direct neighbours of '0' to '9', 'A' to 'F' and 'a' to 'f', where a range
    // check that is off by one would show.
    EXPECT_EQ(ByteCodecs::hexDigitValue(u'/'), -1);
    EXPECT_EQ(ByteCodecs::hexDigitValue(u':'), -1);
    EXPECT_EQ(ByteCodecs::hexDigitValue(u'@'), -1);
    EXPECT_EQ(ByteCodecs::hexDigitValue(u'G'), -1);
    EXPECT_EQ(ByteCodecs::hexDigitValue(u'`'), -1);
    EXPECT_EQ(ByteCodecs::hexDigitValue(u'g'), -1);
    // The canonical form is lower case only.
    EXPECT_TRUE(ByteCodecs::isLowerHex(u"0123456789abcdef"));
    // Empty text passes, so a caller that needs digits must check the length as well.
    EXPECT_TRUE(ByteCodecs::isLowerHex(u""));
    for (const char16_t* bad : {u"0A", u"g0", u"0 ", u"\uFF10", u"-1", u"0/", u"0:", u"`a"})
        EXPECT_FALSE(ByteCodecs::isLowerHex(bad)) << QString::fromUtf16(bad).toStdString();
}
}  // namespace
