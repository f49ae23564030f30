/*
 * Pins the exact bytes and refusal texts of the protocol's two codecs, the binary framing and the
 * canonical JSON. Accepted values are compared with literal bytes and mostly read back, while
 * refused ones are compared by the message of the FormatError or RangeError. The larger case
 * tables run in loops that name the failing input in the trace. The byte reader of base64url is
 * held to the text reader, whose own messages are fixed by the first test, so that test comes
 * first when both fail.
 */
#include "runtime/format_error.h"
#include "runtime/range_error.h"
#include "security_test_support.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/protocol_v2_framing.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

using sectest::hex;

namespace {

const ProtocolV2CanonicalJson& json() { return ProtocolV2CanonicalJson::instance(); }

QByteArray encode(const JsonValue& v) { return json().encode(v); }

TEST(ProtocolV2FramingTest, Base64Url)
{
    EXPECT_TRUE(ProtocolV2Framing::requireBase64UrlNoPadding(u"").isEmpty());
    // Q is 16, or 010000. Two symbols give 12 bits: the byte 01000001, which is A, and four unused
    // bits that must be zero.
    EXPECT_EQ(ProtocolV2Framing::requireBase64UrlNoPadding(u"QQ"), QByteArray("A"));
    // The values are 62, 63 and 60, so the bits 111110 111111 111100 give fb, ff and two unused
    // zeros. Both symbols that differ from plain base64 are covered here.
    EXPECT_EQ(ProtocolV2Framing::requireBase64UrlNoPadding(u"-_8"), hex("fbff"));
    EXPECT_EQ(ProtocolV2Framing::base64UrlNoPadding(hex("fbff")), QStringLiteral("-_8"));
    EXPECT_EQ(ProtocolV2Framing::base64UrlNoPadding({}), QString());
    // There are two kinds of refusal. A foreign symbol, padding or a length that leaves a single
    // symbol over is "unpadded"; good symbols whose unused bits are not zero are "decodable". QR
    // ends in 010001, so its four unused bits are 0001. QUI and QUJ differ in the last unused bit
    // alone, and QUI passes. Without this rule several texts would decode to the same bytes.
    const struct {
        const char16_t* text;
        const char* message;
    } cases[] = {
        {u"QR", "Expected decodable base64url."},
        {u"QQ==", "Expected unpadded base64url."},
        {u"Q", "Expected unpadded base64url."},
        {u"QUJD=", "Expected unpadded base64url."},
        {u"+/8", "Expected unpadded base64url."},
        {u"QQ ", "Expected unpadded base64url."},
        {u"QUJ\u00e9", "Expected unpadded base64url."},
        {u"QUI", "<accepted>"},
        {u"QUJ", "Expected decodable base64url."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.text).toStdString());
        // thrownMessage yields "<accepted>" when nothing is thrown, so an accepted text fits in
        // the same table.
        EXPECT_EQ(thrownMessage<FormatError>([&] { ProtocolV2Framing::requireBase64UrlNoPadding(QString::fromUtf16(c.text)); }),
                  QString::fromLatin1(c.message));
    }
    // A modifiable copy of its own.
    QByteArray decoded = ProtocolV2Framing::requireBase64UrlNoPadding(u"QUJD");
    decoded[0] = 'x';
    EXPECT_EQ(ProtocolV2Framing::requireBase64UrlNoPadding(u"QUJD"), QByteArray("ABC"));
}

// The decoder of byte text (what a LAN frame's symbols are read with) against the decoder of
// UTF-16 text: the same bytes for every length, the same refusal for a bad symbol anywhere
// (in the blocks read by vector, the groups read by table and the last group) and for unused
// bits that are not zero. Both writers agree with Qt's encoder, both readers give the bytes back.
TEST(ProtocolV2FramingTest, Base64UrlFromBytesAgreesWithTheTextReader)
{
    // Wraps the overload that fills a caller's array, so both readers can be called in the same
    // way.
    const auto fromBytes = [](QByteArrayView text) {
        QByteArray out;
        ProtocolV2Framing::requireBase64UrlNoPadding(text, out);
        return out;
    };
    // Each length from 0 to 70 covers the three possible tails (length modulo 3) many times over.
    // The longer ones go just below, onto and just above 96 and 120 bytes, which are 128 and 160
    // symbols, where an error at the edge of a block would show.
    QList<int> lengths;
    for (int length = 0; length <= 70; ++length)
        lengths.append(length);
    lengths.append({95, 96, 97, 119, 120, 121, 150, 1000});
    for (const int length : lengths) {
        // Byte i is (i * 151 + length * 7) modulo 256; for length 2 that gives 14 and 165. As 151
        // is odd, 256 bytes in a row take all 256 values, and the length shifts the start.
        QByteArray bytes(length, Qt::Uninitialized);
        for (int i = 0; i < length; ++i)
            bytes[i] = char((i * 151 + length * 7) & 0xFF);
        // The writer gets a bare pointer and cannot check the room, so the caller must size the
        // array with base64UrlLength. Two bytes need 3 symbols. The array starts uninitialized, so
        // a symbol left unwritten would show up in the comparisons below.
        QByteArray symbols(ProtocolV2Framing::base64UrlLength(length), Qt::Uninitialized);
        ProtocolV2Framing::writeBase64UrlNoPadding(bytes, symbols.data());
        EXPECT_EQ(QString::fromLatin1(symbols), ProtocolV2Framing::base64UrlNoPadding(bytes)) << length;
        EXPECT_EQ(symbols, bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) << length;
        EXPECT_EQ(fromBytes(symbols), bytes) << length;
        EXPECT_EQ(ProtocolV2Framing::requireBase64UrlNoPadding(QString::fromLatin1(symbols)), bytes) << length;
        // The plain base64 symbols, padding, a space, a zero byte and two bytes with the top bit
        // set. The last two are negative where char is signed, which matters to a reader that uses
        // the symbol as a table index.
        for (const char bad : {'+', '/', '=', ' ', '\0', '\x80', '\xff'}) {
            // Steps of 5 reach each place in a group of four in turn: 0, 5, 10 and 15 are places
            // 0, 1, 2 and 3. For length 0 there is nothing to break and the loop is skipped.
            for (qsizetype at = 0; at < symbols.size(); at += 5) {
                QByteArray broken = symbols;
                broken[at] = bad;
                // The expected message comes from the text reader, so this loop checks agreement
                // and not the wording.
                const QString expected = thrownMessage<FormatError>(
                    [&] { ProtocolV2Framing::requireBase64UrlNoPadding(QString::fromLatin1(broken)); });
                EXPECT_EQ(thrownMessage<FormatError>([&] { (void)fromBytes(broken); }), expected) << length << " at " << at;
            }
        }
    }
    // Unused bits set in the last group, after groups read by table.
    EXPECT_EQ(thrownMessage<FormatError>([&] { (void)fromBytes("QUJDQUJDQR"); }), QStringLiteral("Expected decodable base64url."));
    EXPECT_EQ(thrownMessage<FormatError>([&] { (void)fromBytes("QUJDQUJDQUJ"); }), QStringLiteral("Expected decodable base64url."));
    // Nine symbols leave one over, and its six bits cannot fill a byte.
    EXPECT_EQ(thrownMessage<FormatError>([&] { (void)fromBytes("QUJDQUJDQ"); }), QStringLiteral("Expected unpadded base64url."));
    // The accepted twin of the QUJ case above: the last symbol has zero unused bits, so the first
    // two groups were not the cause of the refusal.
    EXPECT_EQ(fromBytes("QUJDQUJDQUI"), QByteArray("ABCABCAB"));
}

TEST(ProtocolV2FramingTest, IntegersPrefixesUuidsAndHex)
{
    EXPECT_EQ(ProtocolV2Framing::lengthPrefix({}), hex("00000000"));
    EXPECT_EQ(ProtocolV2Framing::lengthPrefix("abc"), hex("00000003 616263"));
    // The prefix is the byte count as four bytes, highest first: 300 is 1 * 256 + 44, or 0000012c.
    // An empty input still gets its four zero bytes.
    EXPECT_EQ(ProtocolV2Framing::lengthPrefix(QByteArray(300, 'x')).left(4), hex("0000012c"));
    EXPECT_EQ(ProtocolV2Framing::uint64(1), hex("0000000000000001"));
    EXPECT_EQ(ProtocolV2Framing::uint64(0), hex("0000000000000000"));
    EXPECT_EQ(ProtocolV2Framing::uint64(0x0102030405060708LL), hex("0102030405060708"));
    // The parameter is signed, so this is the largest value that can be written and the top bit
    // stays clear.
    EXPECT_EQ(ProtocolV2Framing::uint64(std::numeric_limits<qint64>::max()), hex("7fffffffffffffff"));
    try {
        // Written out as a try block because the name of the refused argument is checked as well
        // as the message. ADD_FAILURE is reached just when nothing is thrown.
        ProtocolV2Framing::uint64(-1);
        ADD_FAILURE();
    } catch (const RangeError& e) {
        EXPECT_EQ(e.name(), QStringLiteral("value"));
        EXPECT_EQ(e.message(), QStringLiteral("must be non-negative"));
    }
    EXPECT_EQ(ProtocolV2Framing::uuid(u"00112233-4455-6677-8899-aabbccddeeff"), hex("00112233445566778899aabbccddeeff"));
    // Upper-case digits, two hyphens missing, one digit short, braces around, and empty. An
    // upper-case UUID names the same 16 bytes, but one text per UUID is the rule.
    for (const char16_t* bad : {u"00112233-4455-6677-8899-AABBCCDDEEFF", u"0011223344556677-8899-aabbccddeeff",
                                u"00112233-4455-6677-8899-aabbccddeef", u"{00112233-4455-6677-8899-aabbccddeeff}", u""}) {
        EXPECT_EQ(thrownMessage<FormatError>([&] { ProtocolV2Framing::uuid(QString::fromUtf16(bad)); }),
                  QStringLiteral("UUID must use canonical lowercase text."));
    }
    EXPECT_EQ(ProtocolV2Framing::hexLower(hex("000aff")), QStringLiteral("000aff"));
}

TEST(ProtocolV2CanonicalJsonTest, EncodesMembersSortedWithoutWhiteSpace)
{
    const JsonArray a{true, nullptr, "x"};
    const JsonObject ba{{QStringLiteral("b"), 1}, {QStringLiteral("a"), a}};
    const JsonObject ab{{QStringLiteral("a"), a}, {QStringLiteral("b"), 1}};
    EXPECT_EQ(encode(ba), QByteArray(R"({"a":[true,null,"x"],"b":1})"));
    EXPECT_EQ(encode(ba).size(), 27);
    // The order in which members were added must not reach the bytes, since receipts are MACed
    // over this encoding and both sides have to arrive at the same input. The array keeps its own
    // order.
    EXPECT_EQ(encode(ab), encode(ba));

    // Code-unit order: a before ab; U+1F600 (a surrogate pair) before U+FF01.
    const JsonObject keys{{QStringLiteral("ab"), 1}, {QStringLiteral("a"), 2}, {QString::fromUtf16(u"\uff01"), 3},
                          {QString::fromUtf16(u"\U0001F600"), 4}};
    // The pair starts with the unit D83D, which is below FF01. Sorting by code point or by UTF-8
    // bytes would swap the last two members, as F0 is above EF.
    EXPECT_EQ(encode(keys), QByteArray("{\"a\":2,\"ab\":1,\"\xF0\x9F\x98\x80\":4,\"\xEF\xBC\x81\":3}"));

    // The same child twice side by side is no cycle.
    const JsonArray child{1};
    EXPECT_EQ(encode(JsonArray{child, child}), QByteArray("[[1],[1]]"));
}

TEST(ProtocolV2CanonicalJsonTest, ScalarsAndStrings)
{
    const struct {
        const char* name;
        // Built as a JsonValue directly, so strings with lone surrogates, which no valid UTF-8
        // text could carry, still reach the encoder.
        JsonValue value;
        QByteArray text;  // empty: refused
        const char* message;
    } cases[] = {
        {"max integer", JsonValue(9007199254740991LL), "9007199254740991", nullptr},
        {"min integer", JsonValue(-9007199254740991LL), "-9007199254740991", nullptr},
        {"zero", JsonValue(0), "0", nullptr},
        {"2^53", JsonValue(9007199254740992LL), {}, "Protocol integers must be within the exact JSON range."},
        {"-2^53", JsonValue(-9007199254740992LL), {}, "Protocol integers must be within the exact JSON range."},
        {"1.0", JsonValue(1.0), {}, "Protocol JSON forbids floating-point values."},
        {"U+001F", JsonValue(QString(QChar(0x1F))), "\"\\u001f\"", nullptr},
        {"solidus", JsonValue("/"), "\"/\"", nullptr},
        {"e acute", JsonValue(QString(QChar(0xE9))), "\"\xC3\xA9\"", nullptr},
        {"escapes", JsonValue(QString::fromUtf16(u"\b\t\n\f\r\"\\\u007f\u0000", 9)),
         "\"\\b\\t\\n\\f\\r\\\"\\\\\x7F\\u0000\"", nullptr},
        {"lone high", JsonValue(QString(QChar(0xD800))), {}, "Protocol strings cannot contain lone surrogates."},
        {"lone low", JsonValue(QString(QChar(0xDC00)) + u'a'), {}, "Protocol strings cannot contain lone surrogates."},
        {"reversed pair", JsonValue(QString(QChar(0xDC00)) + QChar(0xD800)), {},
         "Protocol strings cannot contain lone surrogates."},
        {"lone surrogate key", JsonValue(JsonObject{{QString(QChar(0xD800)), 1}}), {},
         "Protocol strings cannot contain lone surrogates."},
        {"real nested", JsonValue(JsonObject{{QStringLiteral("a"), JsonArray{1, 2.5}}}), {},
         "Protocol JSON forbids floating-point values."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null message marks an accepted case. Those are also decoded again, so the two
        // directions cannot drift apart.
        if (c.message) {
            EXPECT_EQ(thrownMessage<FormatError>([&] { encode(c.value); }), QString::fromLatin1(c.message));
        } else {
            EXPECT_EQ(encode(c.value), c.text);
            EXPECT_EQ(json().decodeAndRequireCanonical(c.text), c.value);
        }
    }
}

TEST(ProtocolV2CanonicalJsonTest, DecoderAcceptsOnlyCanonicalBytes)
{
    // A document need not be an object: scalars and empty containers are accepted at the top level
    // too.
    EXPECT_EQ(json().decodeAndRequireCanonical(R"({"a":1})"), JsonValue(JsonObject{{QStringLiteral("a"), 1}}));
    EXPECT_EQ(json().decodeAndRequireCanonical("true"), JsonValue(true));
    EXPECT_EQ(json().decodeAndRequireCanonical("\"x\""), JsonValue("x"));
    EXPECT_EQ(json().decodeAndRequireCanonical("7"), JsonValue(7));
    EXPECT_EQ(json().decodeAndRequireCanonical("[]"), JsonValue(JsonArray()));
    EXPECT_EQ(json().decodeAndRequireCanonical("{}"), JsonValue(JsonObject()));
    // A decoded object keeps the order of its text.
    const JsonValue v = json().decodeAndRequireCanonical(R"({"a":{"b":[1,"c"]},"d":null})");
    EXPECT_EQ(v.toObject().keys(), (QStringList{QStringLiteral("a"), QStringLiteral("d")}));

    const char* notCanonical = "Protocol JSON is not canonical.";
    const struct {
        const char* name;
        QByteArray bytes;
        const char* message;
    } cases[] = {
        {"space after brace", "{ \"a\":1}", notCanonical},
        {"trailing newline", "{\"a\":1}\n", notCanonical},
        {"unsorted", R"({"b":1,"a":2})", notCanonical},
        {"minus zero", "-0", notCanonical},
        {"escaped solidus", R"("\/")", notCanonical},
        {"escaped printable", R"("\u0041")", notCanonical},
        {"upper-case escape", R"("\u001F")", notCanonical},
        {"escaped non-ASCII", R"("\u00e9")", notCanonical},
        {"escaped pair", R"("\ud83d\ude00")", notCanonical},
        {"duplicate member", R"({"a":1,"a":1})", "Duplicate JSON object member."},
        {"duplicate through escape", R"({"a":1,"\u0061":2})", "Duplicate JSON object member."},
        {"leading zero", "01", "JSON numbers cannot have leading zeroes."},
        {"negative leading zero", "-01", "JSON numbers cannot have leading zeroes."},
        {"array trailing comma", "[1,]", "Invalid JSON value."},
        {"object trailing comma", R"({"a":1,})", "JSON object key must be a string."},
        {"unquoted key", "{a:1}", "JSON object key must be a string."},
        {"unterminated object", "{", "JSON object key must be a string."},
        {"missing colon", R"({"a" 1})", "Unexpected JSON token."},
        {"missing comma", "[1 2]", "Unexpected JSON token."},
        {"unterminated array", "[1", "Unexpected JSON token."},
        {"object without end", R"({"a":1)", "Unexpected JSON token."},
        {"value missing", R"({"a":)", "Unexpected end of JSON."},
        {"empty", "", "Unexpected end of JSON."},
        {"trailing data", "1 2", "Unexpected trailing JSON data."},
        {"bad keyword", "tru", "Invalid JSON value."},
        {"capital keyword", "True", "Invalid JSON value."},
        {"lone minus", "-", "Invalid JSON number."},
        {"minus letter", "-a", "Invalid JSON value."},
        {"plus sign", "+1", "Invalid JSON value."},
        {"fraction", "1.5", "Protocol JSON forbids floating-point values."},
        {"integral real", "1.0", "Protocol JSON forbids floating-point values."},
        {"exponent", "1e3", "Protocol JSON forbids floating-point values."},
        {"2^53", "9007199254740992", "Protocol integers must be within the exact JSON range."},
        {"huge", "123456789012345678901234567890", "Protocol integers must be within the exact JSON range."},
        {"raw control", "\"a\tb\"", "Unescaped control character in JSON."},
        {"unterminated string", "\"abc", "Unterminated JSON string."},
        {"backslash at end", "\"\\", "Incomplete JSON escape."},
        {"unknown escape", R"("\x")", "Invalid JSON escape."},
        {"short unicode escape", R"("\u12")", "Incomplete Unicode escape."},
        {"bad unicode escape", R"("\u12g4")", "Invalid Unicode escape."},
        {"lone low escape", R"("\udc00")", "Lone low surrogate in JSON."},
        {"lone high escape", R"("\ud800x")", "Lone high surrogate in JSON."},
        {"high then non-low", R"("\ud800\u0041")", "Invalid surrogate pair in JSON."},
        {"invalid UTF-8", "\xFF", "Protocol JSON must be valid UTF-8."},
        {"overlong UTF-8", "\"\xC0\x80\"", "Protocol JSON must be valid UTF-8."},
        {"encoded surrogate", "\"\xED\xA0\x80\"", "Protocol JSON must be valid UTF-8."},
        {"cut UTF-8", "\"\xE2\x82\"", "Protocol JSON must be valid UTF-8."},
        {"byte order mark", "\xEF\xBB\xBF" "1", "Invalid JSON value."},
    };
    // The UTF-8 cases near the end of the table are C0 80, an overlong zero; ED A0 80, the encoded
    // surrogate D800; and E2 82, a three-byte sequence cut by the quote. A byte order mark is
    // valid UTF-8, so it gets past that check and fails as a value instead. Its literal is split
    // before the 1 because a hex escape would otherwise take in that digit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrownMessage<FormatError>([&] { json().decodeAndRequireCanonical(c.bytes); }), QString::fromLatin1(c.message));
    }
}

TEST(ProtocolV2CanonicalJsonTest, NestingIsBounded)
{
    // A depth of 2 gives "[[]]".
    auto nested = [](int depth) {
        return QByteArray(depth, '[') + QByteArray(depth, ']');
    };
    // The outermost array counts as level 1, so 64 levels pass and the 65th is refused.
    EXPECT_EQ(json().decodeAndRequireCanonical(nested(64)).type(), JsonValue::Type::Array);
    EXPECT_EQ(thrownMessage<FormatError>([&] { json().decodeAndRequireCanonical(nested(65)); }),
              QStringLiteral("Protocol JSON exceeds the nesting limit."));
    // A hostile depth fails at the bound instead of exhausting the stack.
    EXPECT_EQ(thrownMessage<FormatError>([&] { json().decodeAndRequireCanonical(QByteArray(1'000'000, '[')); }),
              QStringLiteral("Protocol JSON exceeds the nesting limit."));
    // The empty array is level 1 and the 64 wraps bring it to 65, so the encoder has the same
    // bound as the decoder and cannot write a document that the decoder would refuse for depth.
    JsonValue deep = JsonArray();
    for (int i = 0; i < 64; ++i)
        deep = JsonArray{deep};
    EXPECT_EQ(thrownMessage<FormatError>([&] { encode(deep); }), QStringLiteral("Protocol JSON exceeds the nesting limit."));
}

TEST(ProtocolV2CanonicalJsonTest, LargeDocumentsRoundTrip)
{
    // A sealed Drive object near its 44 MB bound is one object with a long string member.
    const QString data(44'000'000, u'A');
    // The letter A needs no escape and takes one byte in UTF-8, so the output grows by one byte
    // per character.
    const JsonObject doc{{QStringLiteral("data"), data}, {QStringLiteral("v"), 4}};
    const QByteArray bytes = encode(doc);
    // The 17 bytes are the rest of the document, {"data":"","v":4}.
    EXPECT_EQ(bytes.size(), 44'000'000 + 17);
    // The pointer is used within the expression that holds the decoded value, while that value is
    // still alive.
    EXPECT_EQ(json().decodeAndRequireCanonical(bytes).toObject().value(QStringLiteral("data")).stringPtr()->size(),
              44'000'000);
}

}  // namespace
