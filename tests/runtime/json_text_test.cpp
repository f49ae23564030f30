/*
 * Checks the JSON reader and writer against tables of fixed texts and against generated strings,
 * mostly by comparing exact bytes. Accepted texts go through JsonReader::read and back out through
 * JsonWriter::write, so a table row pins the kind of value and its written form together. Refused
 * texts pin an error code and a byte offset. For strings, referenceString builds the expected
 * bytes independently of the writer. Each test builds its own data and shares no state with the
 * others.
 */
#include "runtime/argument_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/text_utils.h"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <random>

namespace {
// The text ends at the first NUL, so input holding a zero byte has to be built with an explicit
// length instead.
QByteArray bytes(const char* text) { return QByteArray(text); }

// Accepted texts: the kind of the value read and the text the writer gives back.
struct ReadCase {
    const char* text;
    JsonValue::Type type;
    const char* written;
};

TEST(JsonReader, ReadsEachKindAndWriterGivesItsForm)
{
    using T = JsonValue::Type;
    // A fraction or an exponent makes a number Real even when its value is whole: 1e2 comes back
    // as 100.0. An Integer has no negative zero, so -0 loses its sign while -0.0 keeps it. For a
    // repeated key the last value wins but the first position stays: a, b, a gives a=3 ahead of
    // b=2.
    const ReadCase cases[] = {
        {"null", T::Null, "null"},
        {" true ", T::Bool, "true"},
        {"false", T::Bool, "false"},
        {"1", T::Integer, "1"},
        {"-0", T::Integer, "0"},
        {"1.0", T::Real, "1.0"},
        {"1e2", T::Real, "100.0"},
        {"1E-7", T::Real, "1e-7"},
        {"-0.0", T::Real, "-0.0"},
        {"0.000001", T::Real, "0.000001"},
        {"9223372036854775807", T::Integer, "9223372036854775807"},
        {"-9223372036854775808", T::Integer, "-9223372036854775808"},
        {"9223372036854775808", T::Real, "9223372036854776000.0"},  // beyond 64 bits: nearest real
        {"1e-400", T::Real, "0.0"},                                 // below the double range
        {"-1e-400", T::Real, "-0.0"},
        {"\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", T::String, "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\""},
        {"\"\\u00e9\\u00E9\xc3\xa9\"", T::String, "\"\xc3\xa9\xc3\xa9\xc3\xa9\""},
        {"\"\\ud83d\\ude00\"", T::String, "\"\xf0\x9f\x98\x80\""},
        {"\"\\ud800\"", T::String, "\"\\ud800\""},
        {"\"\\udc00x\\ud800\"", T::String, "\"\\udc00x\\ud800\""},
        {"\"\\u001f\\u007f\"", T::String, "\"\\u001f\x7f\""},
        {" [ 1 , [ ] , { } , \"x\" ] ", T::Array, "[1,[],{},\"x\"]"},
        {"{\"b\":1,\"a\":{\"c\":[true,null]}}", T::Object, "{\"b\":1,\"a\":{\"c\":[true,null]}}"},
        {"{\"a\":1,\"b\":2,\"a\":3}", T::Object, "{\"a\":3,\"b\":2}"},
    };
    for (const auto& c : cases) {
        const auto r = JsonReader::read(bytes(c.text));
        // ASSERT ends the test at the first text that is refused, since the two checks below would
        // have no value to examine.
        ASSERT_TRUE(r.ok()) << c.text << " " << r.errorCode();
        EXPECT_EQ(r.value.type(), c.type) << c.text;
        EXPECT_EQ(JsonWriter::write(r.value), QByteArray(c.written)) << c.text;
    }
}

TEST(JsonReader, KeepsLoneSurrogatesAsCodeUnits)
{
    // UTF-8 has no form for half a surrogate pair, but a QString can hold one. Comparing code
    // units, in a key as well as in a value, would expose a reader that puts a replacement
    // character there.
    const auto r = JsonReader::read(bytes("{\"\\udbff\":\"a\\udc00\"}"));
    ASSERT_TRUE(r.ok());
    const auto& members = r.value.toObject().members();
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].first, QString(QChar(0xDBFF)));
    EXPECT_EQ(members[0].second.toString(), QStringLiteral("a") + QChar(0xDC00));
}

struct RefusalCase {
    // A QByteArray carries its own length, which lets one row hold a NUL byte inside the string.
    QByteArray text;
    JsonReader::Error error;
    // Counted in bytes from zero. A bad number or literal is reported at its first character ([-x]
    // gives 1), a bad escape at its backslash, and a text that stops too early at its length ("abc
    // without the closing quote gives 4).
    qsizetype offset;
};

TEST(JsonReader, RefusesWithCodeAndOffset)
{
    using E = JsonReader::Error;
    // In 01 the zero is already a complete number, so the 1 after it is the unexpected character,
    // at offset 1; in 1. the number itself is broken, hence offset 0. The UTF-8 rows cover an
    // overlong form (C0 80), an encoded surrogate (ED A0 80), a value above U+10FFFF (F4 90 80
    // 80), a lead byte without its continuation, and a byte that never occurs in UTF-8.
    const RefusalCase cases[] = {
        {"", E::UnexpectedEnd, 0},
        {"   ", E::UnexpectedEnd, 3},
        {"[1,]", E::UnexpectedCharacter, 3},
        {"{\"a\":1,}", E::UnexpectedCharacter, 7},
        {"[1 2]", E::UnexpectedCharacter, 3},
        {"{1:2}", E::UnexpectedCharacter, 1},
        {"{\"a\" 1}", E::UnexpectedCharacter, 5},
        {"[1] x", E::UnexpectedCharacter, 4},
        {"[", E::UnexpectedEnd, 1},
        {"{\"a\":", E::UnexpectedEnd, 5},
        {"\"abc", E::UnexpectedEnd, 4},
        {"\"abc\\", E::UnexpectedEnd, 5},
        {"01", E::UnexpectedCharacter, 1},
        {"+1", E::UnexpectedCharacter, 0},
        {".5", E::UnexpectedCharacter, 0},
        {"1.", E::InvalidNumber, 0},
        {"-", E::InvalidNumber, 0},
        {"1e", E::InvalidNumber, 0},
        {"1e+", E::InvalidNumber, 0},
        {"[-x]", E::InvalidNumber, 1},
        {"1e400", E::NumberOutOfRange, 0},
        {"-1e309", E::NumberOutOfRange, 0},
        {"NaN", E::UnexpectedCharacter, 0},
        {"tru", E::InvalidLiteral, 0},
        {"nulL", E::InvalidLiteral, 0},
        {"\"\\x\"", E::InvalidString, 1},
        {"\"\\u12\"", E::InvalidString, 1},
        {"\"\\u12g4\"", E::InvalidString, 1},
        {"\"a\nb\"", E::InvalidString, 2},
        {QByteArray("\"a\0b\"", 5), E::InvalidString, 2},
        {"\"\xc0\x80\"", E::InvalidUtf8, 1},
        {"\"\xed\xa0\x80\"", E::InvalidUtf8, 1},
        {"\"\xf4\x90\x80\x80\"", E::InvalidUtf8, 1},
        {"\"\xc3\"", E::InvalidUtf8, 1},
        {"\"\xff\"", E::InvalidUtf8, 1},
        {"\xef\xbb\xbf{}", E::UnexpectedCharacter, 0},
    };
    for (const auto& c : cases) {
        const auto r = JsonReader::read(c.text);
        EXPECT_EQ(r.error, c.error) << c.text.constData() << " gave " << r.errorCode();
        EXPECT_EQ(r.errorOffset, c.offset) << c.text.constData();
        // Nothing read before the error may leak out: [1 2] must not yield an array holding the 1.
        EXPECT_TRUE(r.value.isNull());
    }
    EXPECT_STREQ(JsonReader::errorCode(E::InvalidUtf8), "json_utf8_invalid");
}

TEST(JsonReader, DepthLimitWithoutRecursion)
{
    const auto nested = [](int n) { return QByteArray(n, '[') + QByteArray(n, ']'); };
    // The limit is inclusive: [[[]]] passes with a limit of 3, and a fourth bracket is refused.
    EXPECT_TRUE(JsonReader::read(nested(3), {3}).ok());
    EXPECT_EQ(JsonReader::read(nested(4), {3}).error, JsonReader::Error::DepthExceeded);
    EXPECT_TRUE(JsonReader::read(nested(JsonReader::DefaultMaxDepth)).ok());
    // 100,000 open brackets: refused at the limit, long before the stack matters.
    const auto r = JsonReader::read(QByteArray(100000, '['));
    EXPECT_EQ(r.error, JsonReader::Error::DepthExceeded);
    // Offsets start at zero, so the brackets that are still allowed occupy 0 to DefaultMaxDepth -
    // 1 and the first one too many sits exactly at DefaultMaxDepth.
    EXPECT_EQ(r.errorOffset, JsonReader::DefaultMaxDepth);
    // Objects count like arrays.
    EXPECT_EQ(JsonReader::read(bytes("{\"a\":{\"b\":{}}}"), {2}).error, JsonReader::Error::DepthExceeded);
}

TEST(JsonWriter, StringEscapesAndNumberForms)
{
    QString s = QStringLiteral("tab\t quote\" back\\ slash/ del\x7f ");
    s += QChar(0x1f);
    s += QChar(0x00);
    s += QChar(0xD800);  // lone high surrogate
    s += QStringLiteral("\u00e9\u0939");
    s += QChar(0xD83D);
    s += QChar(0xDE00);  // a proper pair
    s += QChar(0xDC00);  // lone low surrogate at the end
    // The slash and U+007F stay raw. D800 is followed by an ordinary letter and DC00 by nothing,
    // so both are escaped, while D83D DE00 between them becomes one four-byte character.
    EXPECT_EQ(JsonWriter::write(JsonValue(s)),
              QByteArray("\"tab\\t quote\\\" back\\\\ slash/ del\x7f \\u001f\\u0000\\ud800\xc3\xa9\xe0\xa4\xb9"
                         "\xf0\x9f\x98\x80\\udc00\""));
    // The integer 2 and the real 2.0 must stay distinguishable in the text. The smallest 64-bit
    // value comes from numeric_limits because its digits without the minus sign do not fit a long
    // long.
    const JsonArray numbers{JsonValue(2), JsonValue(2.0), JsonValue(-0.0), JsonValue(1e21), JsonValue(1e-7),
                            JsonValue(std::numeric_limits<long long>::min())};
    EXPECT_EQ(JsonWriter::write(JsonValue(numbers)), QByteArray("[2,2.0,-0.0,1e+21,1e-7,-9223372036854775808]"));
}

TEST(JsonWriter, KeepsInsertionOrderAndRoundTripsThroughReader)
{
    // Keys are deliberately out of alphabetical order, z before a and b before A, so a writer that
    // sorted them would fail. The empty key is legal too.
    JsonObject inner{{"z", 1}, {"a", JsonArray{JsonValue(1.5), JsonValue(nullptr), JsonValue(false)}}};
    JsonObject top{{"b", inner}, {"A", QStringLiteral("x")}, {"", JsonObject()}, {"e", JsonArray()}};
    const QByteArray text = JsonWriter::write(JsonValue(top));
    EXPECT_EQ(text, QByteArray("{\"b\":{\"z\":1,\"a\":[1.5,null,false]},\"A\":\"x\",\"\":{},\"e\":[]}"));
    const auto back = JsonReader::read(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value, JsonValue(top));
}

TEST(JsonWriter, RefusesNonFiniteAndStopsAtByteLimit)
{
    // JSON has no notation for NaN or infinity. Placing the NaN inside an array shows that nested
    // values are checked as well as the top one.
    EXPECT_THROW(JsonWriter::write(JsonValue(JsonArray{JsonValue(std::numeric_limits<double>::quiet_NaN())})),
                 ArgumentError);
    EXPECT_THROW(JsonWriter::write(JsonValue(std::numeric_limits<double>::infinity())), ArgumentError);
    const JsonValue v(JsonArray{JsonValue(QStringLiteral("abc")), JsonValue(1)});  // ["abc",1]: 9 bytes
    // Exactly the limit still fits; one byte less gives an empty optional, not a shortened text.
    EXPECT_EQ(JsonWriter::write(v, 9), QByteArray("[\"abc\",1]"));
    EXPECT_FALSE(JsonWriter::write(v, 8).has_value());
}

// The writer's fast paths (runs of plain ASCII taken several units at a time) against a plain
// reading of its rules, one unit after another, over strings of every length up to 40 made of
// units from each class (plain ASCII, quotation mark, backslash, control characters, U+007F,
// two- and three-byte characters, proper pairs and lone surrogates), placed at every offset of
// a run, alone, as object keys and inside a document.
QByteArray referenceString(const QString& s)
{
    QByteArray out = "\"";
    const char* hex = "0123456789abcdef";
    const auto unicodeEscape = [&](char16_t u) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += hex[(u >> shift) & 0xF];
    };
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        if (c == u'"' || c == u'\\') {
            out += '\\';
            out += char(c);
        } else if (c == 0x08 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D) {
            out += '\\';
            // The letters are indexed from 0x08: b, t, n, a filler for 0x0B, f, r. The condition
            // above leaves 0x0B out, so the filler is never used and that unit gets the long
            // escape in the next branch.
            out += "btn?fr"[c - 0x08];
        } else if (c < 0x20) {
            unicodeEscape(c);
        } else if (QChar::isHighSurrogate(c) && i + 1 < s.size() && QChar::isLowSurrogate(s[i + 1].unicode())) {
            // Both halves have to be converted together, as neither has a UTF-8 form alone; the
            // extra step of i then keeps the low half from being handled a second time.
            out += QString(s.mid(i, 2)).toUtf8();
            ++i;
        } else if (QChar::isSurrogate(c)) {
            // Reached by a low surrogate with no high one before it and by a high one not followed
            // by a low. In D800 D83D DE00 the first unit is escaped here and the other two form a
            // pair.
            unicodeEscape(c);
        } else {
            out += QString(QChar(c)).toUtf8();
        }
    }
    return out + "\"";
}

TEST(JsonWriter, ByteExactOverAVariedCorpus)
{
    // Many of these sit on a boundary: 0x1F is the last control character, 0x7F and 0x80 part
    // one-byte from two-byte UTF-8, 0x7FF and 0x800 two-byte from three-byte, and the last four
    // are the ends of the high and low surrogate ranges.
    const char16_t pieces[] = {u'a', u'Z', u'0', u' ', u'/', u'~', u'"', u'\\', 0x00, 0x01, 0x08, 0x09, 0x0A,
                               0x0C, 0x0D, 0x1F, 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x939, 0x2014, 0xFFFF,
                               0xD800, 0xDBFF, 0xDC00, 0xDFFF};
    // A fixed seed gives the same strings on every run, so the length and round in a failure
    // message are enough to reproduce it.
    std::mt19937 random(20261215u);
    JsonArray document;
    JsonObject keyed;
    // The length counts pieces, not units: a proper pair adds two units, so 40 pieces can make up
    // to 80.
    for (int length = 0; length <= 40; ++length) {
        for (int round = 0; round < 60; ++round) {
            QString s;
            // Mostly plain ASCII, as in notes, with a special unit dropped in at a random place.
            for (int i = 0; i < length; ++i) {
                const unsigned pick = random() % 100;
                if (pick < 70)
                    s += QChar(char16_t(0x20 + random() % 0x5F));
                else if (pick < 90)
                    s += QChar(pieces[random() % std::size(pieces)]);
                else
                    s += QStringLiteral("\U0001F600");  // a proper pair
            }
            const QByteArray expected = referenceString(s);
            ASSERT_EQ(JsonWriter::write(JsonValue(s)), expected) << "length " << length << " round " << round;
            // Existing bytes in the target must survive, and the quotation marks are part of what
            // is appended.
            QByteArray appended = "prefix";
            JsonWriter::appendString(appended, s);
            ASSERT_EQ(appended, "prefix" + expected);
            document.append(JsonValue(s));
            keyed.insert(s, JsonValue(length));
        }
    }
    QByteArray expectedDocument = "[";
    for (qsizetype i = 0; i < document.size(); ++i)
        expectedDocument += (i ? "," : "") + referenceString(document.values()[size_t(i)].toString());
    expectedDocument += "]";
    EXPECT_EQ(JsonWriter::write(JsonValue(document)), expectedDocument);
    // Built from the object's own members, not from the loop above, because keys repeat: all sixty
    // rounds of length 0 insert the empty string. A size above 1 means that a member already
    // follows the brace, so a comma is due.
    QByteArray expectedKeyed = "{";
    for (const auto& [key, value] : keyed.members())
        expectedKeyed += (expectedKeyed.size() > 1 ? "," : "") + referenceString(key) + ":" + QByteArray::number(value.toInteger());
    expectedKeyed += "}";
    EXPECT_EQ(JsonWriter::write(JsonValue(keyed)), expectedKeyed);
}

// Long plain runs are written and scanned in blocks of 32: a special unit at every place of a
// long string, in every block position and at the seams, comes out escaped exactly as alone, and
// reads back; a raw control byte anywhere in a long string is refused, raw UTF-8 is read.
TEST(JsonText, OneSpecialUnitAnywhereInALongPlainString)
{
    // 0x2022, 0xFF22 and 0x8022 share their low byte with the quotation mark, and the last two are
    // negative as signed 16-bit numbers. A block test that narrowed the units or compared them as
    // signed could mistake them for units that need escaping.
    const char16_t pieces[] = {u'"', u'\\', 0x00, 0x0A, 0x1F, 0x7F, 0x80, 0xFF, 0x141, 0x2022, 0xD800, 0xDC00, 0xFF22, 0x8022};
    // With blocks of 32, 95 units make two full blocks and a tail of 31; 300 make nine and a tail
    // of 12.
    for (const qsizetype length : {qsizetype(95), qsizetype(300)}) {
        for (const char16_t piece : pieces) {
            for (qsizetype at = 0; at < length; ++at) {
                QString s(length, u'Q');
                s[at] = QChar(piece);
                const QByteArray written = JsonWriter::write(JsonValue(s));
                ASSERT_EQ(written, referenceString(s)) << "unit " << int(piece) << " at " << at << " of " << length;
                const auto back = JsonReader::read(written);
                ASSERT_TRUE(back.ok());
                ASSERT_EQ(back.value.toString(), s);
                // A lone surrogate has no UTF-8 encoding, so toUtf8 can serve as the yardstick
                // only for the other units.
                if (!QChar::isSurrogate(piece))
                    ASSERT_EQ(TextUtils::utf8Length(s), s.toUtf8().size());
            }
        }
    }
    // The text is 300 bytes with a quotation mark at each end, which leaves 1 to 298 as the places
    // inside the string.
    for (qsizetype at = 1; at < 299; ++at) {
        QByteArray text = "\"" + QByteArray(298, 'Q') + "\"";
        text[at] = '\x01';
        EXPECT_FALSE(JsonReader::read(text).ok()) << at;
        // The plain letter must be put back first, or the control byte would get the text refused
        // again. The two bytes then go in front of it, so all 298 letters remain: at - 1 before
        // the accented letter and 299 - at after it.
        text[at] = 'Q';
        text.insert(at, "\xC3\xA9");
        const auto read = JsonReader::read(text);
        ASSERT_TRUE(read.ok()) << at;
        EXPECT_EQ(read.value.toString(), QString(at - 1, u'Q') + QChar(0xE9) + QString(299 - at, u'Q'));
    }
}

// The writer grows its buffer while escaping: a long run of characters that
// take six bytes each must come out whole.
TEST(JsonWriter, LongEscapedStrings)
{
    QString s(5000, QChar(0x01));
    // A high surrogate followed by another high one never pairs, so each of these is escaped
    // separately.
    s += QString(3000, QChar(0xD800));
    const QByteArray text = JsonWriter::write(JsonValue(s));
    // 8000 units at six bytes each plus the two quotation marks: 48,002 bytes.
    ASSERT_EQ(text.size(), 2 + 8000 * 6);
    EXPECT_TRUE(text.startsWith("\"\\u0001\\u0001"));
    EXPECT_TRUE(text.endsWith("\\ud800\\ud800\""));
    const auto back = JsonReader::read(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value.toString(), s);
}
}  // namespace

namespace {
// With a generous depth bound, reading, writing and destroying a very deep tree
// must not exhaust the call stack.
TEST(JsonText, DeepTreesWithoutRecursion)
{
    const int depth = 200'000;
    QByteArray text = QByteArray(depth, '[') + "{\"k\":1}" + QByteArray(depth, ']');
    {
        // The object in the middle is one level more than the 200,000 arrays, hence the extra one
        // in the limit.
        const auto r = JsonReader::read(text, {depth + 1});
        ASSERT_TRUE(r.ok()) << r.errorCode();
        EXPECT_EQ(JsonWriter::write(r.value), text);
    }
    {
        // Levels alternate between objects and arrays: {} becomes {"a":{}}, then [{"a":{}},1], and
        // so on. Destruction therefore has to cope with both kinds of container at depth.
        JsonValue v = JsonObject();
        for (int i = 0; i < 300'000; ++i)
            v = (i % 2) ? JsonValue(JsonArray{v, JsonValue(i)}) : JsonValue(JsonObject{{"a", v}});
    }  // destroyed here
    // The block above asserts nothing; getting here without a crash is the result.
    SUCCEED();
}
}  // namespace
