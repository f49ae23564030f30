/*
 * Runs SyncJsonWirePreflight::validate over raw byte strings and compares the result with an exact
 * error code, or with an empty string for acceptance. The outcome helper turns both the return
 * value and a thrown FormatError into one string, so a single equality check covers either ending.
 * A table of small inputs pins each rule at its boundary, and two further tests cover the default
 * limits and very large or deeply nested inputs. No database or other state is shared, so the
 * tests can run in any order.
 */
#include "runtime/format_error.h"
#include "services/sync/sync_json_wire_preflight.h"

#include <gtest/gtest.h>

namespace {
using Limits = SyncJsonWirePreflight::Limits;

// "" when validate accepts (and then returns the byte count), else its code.
std::string outcome(const QByteArray& bytes, std::int64_t maxBytes, const Limits& limits = Limits{})
{
    try {
        const std::int64_t n = SyncJsonWirePreflight::validate(bytes, maxBytes, limits);
        // The text returned here equals no expected code, so an accepted input with a wrong count
        // fails even in a row that expects acceptance.
        if (n != bytes.size())
            return "wrong count";
        return "";
    } catch (const FormatError& e) {
        // The whole message is compared, so what() must hold the bare code with no position or
        // detail added.
        return e.what();
    }
}

// Rows fill this aggregate by position, so the order of the members matters. A row that stops
// after the code runs with the default limits and 1000 bytes.
struct Case {
    const char* name;
    // A plain literal would end at its first NUL, which is why the NUL row passes its length, 3,
    // explicitly.
    QByteArray bytes;
    const char* code;
    // Positional too: nesting depth, bytes per string, then structural tokens. Limits{16, 3, 10}
    // allows 16 levels, 3 bytes in a string and 10 tokens.
    Limits limits = Limits{};
    std::int64_t maxBytes = 1000;
};

// Gives balanced arrays n deep, with 2n bytes and 2n structural tokens: nested(2) is [[]].
QByteArray nested(int n) { return QByteArray(n, '[') + QByteArray(n, ']'); }

TEST(SyncJsonWirePreflight, Codes)
{
    // Where an input breaks more than one rule, the expected code also fixes which is reported: a
    // unicode escape cut by the end of the input gives the escape code, not the unterminated
    // string code. Brackets, braces, commas and colons are counted as tokens, so {"a":1} has three
    // and fails a limit of 2.
    const Case cases[] = {
        // Sizes and limits.
        {"exactly max bytes", "[1,2]", "", Limits{}, 5},
        {"one byte more", "[1,22]", "sync_json_wire_size_invalid", Limits{}, 5},
        {"empty", "", "sync_json_wire_size_invalid"},
        {"negative max bytes", "1", "sync_json_wire_size_invalid", Limits{}, -1},
        {"depth limit 0", "1", "sync_json_wire_size_invalid", Limits{0, 10, 10}},
        {"token limit 0", "1", "sync_json_wire_size_invalid", Limits{1, 10, 0}},
        {"negative string limit", "1", "sync_json_wire_size_invalid", Limits{1, -1, 10}},
        {"string limit 0 with an empty string", "\"\"", "", Limits{1, 0, 1}},
        {"top-level number", "123", ""},
        {"top-level literal", "true", ""},
        {"grammar is not checked", "1 2 ,, :: tru", ""},
        // Nesting.
        {"16 nested arrays", nested(16), ""},
        {"17 nested arrays", nested(17), "sync_json_depth_limit_exceeded"},
        {"objects count as nesting", "{\"a\":{\"b\":{}}}", "sync_json_depth_limit_exceeded", Limits{2, 10, 100}},
        {"close without open", "]", "sync_json_nesting_invalid"},
        {"mismatched close", "[}", "sync_json_nesting_invalid"},
        {"mismatched object close", "{\"a\":[1}", "sync_json_nesting_invalid"},
        {"left open", "[[]", "sync_json_nesting_unterminated"},
        // Structural tokens outside strings.
        {"three tokens", "[1,2]", "", Limits{16, 10, 3}},
        {"four tokens", "[1,2,3]", "sync_json_structural_limit_exceeded", Limits{16, 10, 3}},
        {"colons count", "{\"a\":1}", "sync_json_structural_limit_exceeded", Limits{16, 10, 2}},
        {"tokens inside strings do not count", "\"[,:]{}\"", "", Limits{16, 10, 1}},
        // Bytes outside strings.
        {"non-ASCII outside a string", "[\xc3\xa9]", "sync_json_non_ascii_syntax"},
        {"byte order mark", "\xef\xbb\xbf{}", "sync_json_non_ascii_syntax"},
        {"control outside a string", "[1,\x01]", "sync_json_control_invalid"},
        {"NUL outside a string", QByteArray("[\0]", 3), "sync_json_control_invalid"},
        {"tab, line feed, carriage return and DEL pass", "[\t1,\n2,\r3\x7f]", ""},
        // Controls and escapes inside strings.
        {"raw control", "\"a\x01\"", "sync_json_raw_string_control"},
        {"raw line feed", "\"a\nb\"", "sync_json_raw_string_control"},
        {"control after a backslash", "\"\\\x01\"", "sync_json_raw_string_control"},
        {"every short escape", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", ""},
        {"unknown escape", "\"\\x\"", "sync_json_escape_invalid"},
        {"escaped apostrophe", "\"\\'\"", "sync_json_escape_invalid"},
        {"short unicode escape", "\"\\u12\"", "sync_json_unicode_escape_invalid"},
        {"unicode escape cut by the end", "\"\\u12", "sync_json_unicode_escape_invalid"},
        {"non-hex unicode escape", "\"\\u12g4\"", "sync_json_unicode_escape_invalid"},
        {"hex of either case", "\"\\u00aB\\u00Ef\"", ""},
        {"lone low surrogate", "\"\\uDC00\"", "sync_json_unicode_escape_invalid"},
        {"lone high surrogate", "\"\\uD800\"", "sync_json_unicode_escape_invalid"},
        {"high surrogate then a letter", "\"\\uD800\\u0041\"", "sync_json_unicode_escape_invalid"},
        {"high surrogate then a short escape", "\"\\uD800\\n\"", "sync_json_unicode_escape_invalid"},
        {"two high surrogates", "\"\\uD800\\uD800\"", "sync_json_unicode_escape_invalid"},
        {"high surrogate at the end of the input", "\"\\ud83d", "sync_json_unicode_escape_invalid"},
        {"surrogate pair", "\"\\ud83d\\uDE00\"", ""},
        // UTF-8 inside strings.
        {"two, three and four byte forms", "\"\xc3\xa9\xe0\xa4\xb9\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"", ""},
        {"overlong C0 80", "\"\xc0\x80\"", "sync_json_utf8_invalid"},
        {"overlong E0 80 80", "\"\xe0\x80\x80\"", "sync_json_utf8_invalid"},
        {"overlong F0 80 80 80", "\"\xf0\x80\x80\x80\"", "sync_json_utf8_invalid"},
        {"encoded surrogate ED A0 80", "\"\xed\xa0\x80\"", "sync_json_utf8_invalid"},
        {"above U+10FFFF", "\"\xf4\x90\x80\x80\"", "sync_json_utf8_invalid"},
        {"lead F5", "\"\xf5\x80\x80\x80\"", "sync_json_utf8_invalid"},
        {"lone continuation", "\"\x80\"", "sync_json_utf8_invalid"},
        {"bad continuation", "\"\xc3\x28\"", "sync_json_utf8_invalid"},
        {"sequence cut by the quote", "\"\xe2\x82\"", "sync_json_utf8_invalid"},
        {"sequence cut by the end", "\"\xe2\x82", "sync_json_utf8_truncated"},
        // String sizes, escapes counted as written.
        {"three bytes", "\"abc\"", "", Limits{16, 3, 10}},
        {"four bytes", "\"abcd\"", "sync_json_string_limit_exceeded", Limits{16, 3, 10}},
        {"short escape counts two", "\"ab\\n\"", "sync_json_string_limit_exceeded", Limits{16, 3, 10}},
        {"unicode escape counts six", "\"\\u0041\"", "", Limits{16, 6, 10}},
        {"unicode escape over five", "\"\\u0041\"", "sync_json_string_limit_exceeded", Limits{16, 5, 10}},
        {"pair counts twelve", "\"\\ud83d\\ude00\"", "sync_json_string_limit_exceeded", Limits{16, 11, 10}},
        {"UTF-8 counts its length", "\"\xc3\xa9\xc3\xa9\"", "sync_json_string_limit_exceeded", Limits{16, 3, 10}},
        {"keys are strings too", "{\"abcd\":1}", "sync_json_string_limit_exceeded", Limits{16, 3, 10}},
        // Unterminated strings.
        {"open string", "\"abc", "sync_json_string_unterminated"},
        {"dangling backslash", "\"abc\\", "sync_json_string_unterminated"},
        {"escaped quote does not close", "\"abc\\\"", "sync_json_string_unterminated"},
    };
    // The row name is printed on failure, and EXPECT_EQ lets the remaining rows run.
    for (const auto& c : cases)
        EXPECT_EQ(outcome(c.bytes, c.maxBytes, c.limits), c.code) << c.name;
}

TEST(SyncJsonWirePreflight, DefaultsAndReturnedCount)
{
    EXPECT_EQ(SyncJsonWirePreflight::validate("{\"a\":[1,2]}", 11), 11);
    // Two bytes over the default string limit of 1,048,576; the surrounding quotes are not
    // counted. The maximum of 3,000,000 keeps the size check from ending it first.
    EXPECT_EQ(outcome(QByteArray(1'048'578, 'a').prepend('"').append('"'), 3'000'000), "sync_json_string_limit_exceeded");
    QByteArray mib(1'048'576, 'a');
    EXPECT_EQ(outcome(mib.prepend('"').append('"'), 3'000'000), "");
    QByteArray tokens = "[" + QByteArray(32'766, ',') + "]";  // 32,768 tokens
    EXPECT_EQ(outcome(tokens, 40'000), "");
    // One more comma inside the brackets makes 32,769 tokens while the nesting stays balanced, so
    // only the token limit is broken.
    tokens.insert(1, ',');
    EXPECT_EQ(outcome(tokens, 40'000), "sync_json_structural_limit_exceeded");
}

// Hostile inputs end in their code without building anything large.
TEST(SyncJsonWirePreflight, BadInput)
{
    QByteArray huge(100 * 1000 * 1000, 'x');
    huge[0] = '"';
    huge[huge.size() - 1] = '"';
    // The string is too long as well, so this also pins that the total size is checked first.
    EXPECT_EQ(outcome(huge, 2'097'152), "sync_json_wire_size_invalid");
    // With the maximum equal to the size, the size check passes and the string limit decides.
    EXPECT_EQ(outcome(huge, huge.size()), "sync_json_string_limit_exceeded");
    huge.clear();

    // These brackets are also never closed, but the depth code must win over the unterminated one.
    EXPECT_EQ(outcome(QByteArray(100'000, '['), 200'000), "sync_json_depth_limit_exceeded");
    // Raised limits let 100,000 levels and 200,000 tokens through, at exactly the maximum byte
    // count. Code that recursed once per level could exhaust the stack here.
    EXPECT_EQ(outcome(nested(100'000), 200'000, Limits{1'000'000, 1'048'576, 1'000'000}), "");
    // The brace meets an open array, so the mismatch is reported rather than the arrays left open.
    EXPECT_EQ(outcome(QByteArray(100'000, '[') + "}", 200'000, Limits{1'000'000, 1'048'576, 1'000'000}),
              "sync_json_nesting_invalid");
    EXPECT_EQ(outcome("{\"a\":\"\xff\xfe\"}", 100), "sync_json_utf8_invalid");
    EXPECT_EQ(outcome("{\"a\":\"\\udc00\"}", 100), "sync_json_unicode_escape_invalid");
}
}  // namespace
