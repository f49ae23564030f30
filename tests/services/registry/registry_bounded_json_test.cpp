/*
 * Drives the three entry points of RegistryBoundedJson with texts and limits and compares the
 * FormatError message, or an empty string when the decode succeeds. The codes come from three
 * stages: a preflight over bytes, depth, strings and structure, a scan for grammar and repeated
 * members, and a reader for the spelling of values. Further tests check what a success returns:
 * the member order, the read-only top level and the exact source bytes of one named member.
 */
#include "runtime/format_error.h"
#include "services/registry/registry_bounded_json.h"
#include "services/sync/sync_canonical_json.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

namespace {
// Generous limits for the plain entry points.
constexpr std::int64_t kMaxBytes = 1 << 20;
constexpr int kMaxDepth = 16;
constexpr std::int64_t kMaxString = 65536;
constexpr std::int64_t kMaxTokens = 4096;

std::string objectOutcome(const QByteArray& text)
{
    return thrownWhat<FormatError>([&] { RegistryBoundedJson::decodeObject(text, kMaxBytes, kMaxDepth, kMaxString, kMaxTokens); });
}
std::string arrayOutcome(const QByteArray& text)
{
    return thrownWhat<FormatError>([&] { RegistryBoundedJson::decodeArray(text, kMaxBytes, kMaxDepth, kMaxString, kMaxTokens); });
}
// No limits are passed, since this entry point has its own, stricter than those above.
std::string rawOutcome(const QByteArray& text)
{
    return thrownWhat<FormatError>([&] { RegistryBoundedJson::decodeObjectWithRawMember(text); });
}

struct Case {
    const char* text;
    const char* objectCode;  // decodeObject's outcome
};

TEST(RegistryBoundedJson, DecodeObjectCodes)
{
    const Case cases[] = {
        {"{\"a\":1,\"b\":[1,2.5,\"x\",null,true,{}]}", ""},
        {" {\"a\" : 1 } \r\n\t", ""},
        // Repeated members, at any depth, also when spelled with an escape.
        {"{\"a\":1,\"a\":2}", "duplicate_json_key"},
        {"{\"x\":{\"a\":1,\"b\":2,\"a\":3}}", "duplicate_json_key"},
        {"{\"x\":[{\"a\":1,\"a\":1}]}", "duplicate_json_key"},
        {"{\"a\":1,\"\\u0061\":2}", "duplicate_json_key"},
        {"{\"a\":{\"a\":1},\"b\":{\"a\":2}}", ""},
        // Top-level kind.
        {"[1,2]", "registry_json_object"},
        {"\"a\"", "registry_json_object"},
        {"12", "registry_json_object"},
        // Scanner grammar.
        {"{} x", "registry_json"},
        {"{}{}", "registry_json"},
        {"{\"a\":1}]", "sync_json_nesting_invalid"},  // the preflight runs first
        {"{\"a\":1,}", "registry_json_object"},
        {"{\"a\" 1}", "registry_json_object"},
        {"{a:1}", "registry_json_object"},
        {"{\"a\":1 \"b\":2}", "registry_json_object"},
        {"{\"a\":}", "registry_json_value"},
        {"{\"a\":[1,]}", "registry_json_value"},
        {"{\"a\":[,1]}", "registry_json_value"},
        {"{\"a\":[1 2]}", "registry_json_array"},
        {"{\"a\":[1}", "sync_json_nesting_invalid"},
        // Spelling of primitives: the reader's codes.
        {"{\"a\":tru}", "json_literal_invalid"},
        {"{\"a\":01}", "json_unexpected_character"},
        {"{\"a\":1.}", "json_number_invalid"},
        {"{\"a\":1\"b\":2}", "json_unexpected_character"},
        {"{\"a\":1e999}", "json_number_out_of_range"},
        // The preflight's codes pass through.
        {"{\"a\":\"\\uD800\"}", "sync_json_unicode_escape_invalid"},
        {"{\"a\":\"\xc0\x80\"}", "sync_json_utf8_invalid"},
        {"{\"a\":\"\\q\"}", "sync_json_escape_invalid"},
        {"{\"a\":\xc3\xa9}", "sync_json_non_ascii_syntax"},
        {"", "sync_json_wire_size_invalid"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(objectOutcome(c.text), c.objectCode) << c.text;
}

TEST(RegistryBoundedJson, DecodeArrayCodes)
{
    EXPECT_EQ(arrayOutcome("[1,{\"a\":2},[]]"), "");
    EXPECT_EQ(arrayOutcome("{\"a\":1}"), "registry_json_array");
    EXPECT_EQ(arrayOutcome("[1,2,]"), "registry_json_value");
    EXPECT_EQ(arrayOutcome("[1] 2"), "registry_json");
    EXPECT_EQ(arrayOutcome("[{\"k\":1,\"k\":2}]"), "duplicate_json_key");
}

TEST(RegistryBoundedJson, CallerLimitsReachThePreflight)
{
    // The nine tokens are the structural characters alone: { : [ [ ] ] , : and }. The object and
    // its two arrays make depth 3, and abcd is the longest string with 4 bytes, its quotes not
    // counted.
    const QByteArray text = "{\"a\":[[1]],\"b\":\"abcd\"}";  // 22 bytes, depth 3, 9 tokens
    const auto decode = [&](std::int64_t maxBytes, int depth, std::int64_t str, std::int64_t tokens) {
        return thrownWhat<FormatError>([&] { RegistryBoundedJson::decodeObject(text, maxBytes, depth, str, tokens); });
    };
    // All four limits are inclusive. Each following call lowers one of them by one and must end in
    // that limit's code, which shows that the arguments arrive in the right places.
    EXPECT_EQ(decode(22, 3, 4, 9), "");
    EXPECT_EQ(decode(21, 3, 4, 9), "sync_json_wire_size_invalid");
    EXPECT_EQ(decode(22, 2, 4, 9), "sync_json_depth_limit_exceeded");
    EXPECT_EQ(decode(22, 3, 3, 9), "sync_json_string_limit_exceeded");
    EXPECT_EQ(decode(22, 3, 4, 8), "sync_json_structural_limit_exceeded");
}

TEST(RegistryBoundedJson, ValuesAndReadOnlyTopLevel)
{
    const JsonObject o = RegistryBoundedJson::decodeObject("{\"z\":1,\"r\":2.5,\"n\":{\"b\":1,\"a\":2},\"e\":1e2}",
                                                           kMaxBytes, kMaxDepth, kMaxString, kMaxTokens);
    EXPECT_EQ(o.keys(), QStringList({"z", "r", "n", "e"}));  // source order, not sorted
    EXPECT_TRUE(o.value("z").isInteger());
    EXPECT_TRUE(o.value("r").isReal());
    EXPECT_EQ(o.value("r").toReal(), 2.5);
    // An exponent makes a number real even when its value is whole, which is why the encoder below
    // prints 1e2 as 100.0 and not 100.
    EXPECT_TRUE(o.value("e").isReal());
    EXPECT_TRUE(o.isFrozen());
    EXPECT_FALSE(o.value("n").toObject().isFrozen());  // nested values are the reader's own

    // Writing to a copy of a frozen object is allowed: the copy ends up with another identity, and
    // the decoded object keeps its members.
    JsonObject changed = o;
    changed.insert("z", 9);
    changed.remove("r");
    EXPECT_EQ(o.value("z").toInteger(), 1);
    EXPECT_TRUE(o.contains("r"));
    EXPECT_NE(changed.identity(), o.identity());

    // Read-only is not canonical: encoding still checks and sorts it.
    EXPECT_FALSE(SyncCanonicalJson::isSnapshot(o));
    EXPECT_EQ(SyncCanonicalJson::encode(o), QStringLiteral("{\"e\":100.0,\"n\":{\"a\":2,\"b\":1},\"r\":2.5,\"z\":1}"));

    const JsonArray a = RegistryBoundedJson::decodeArray("[3,[1]]", kMaxBytes, kMaxDepth, kMaxString, kMaxTokens);
    EXPECT_TRUE(a.isFrozen());
    EXPECT_EQ(a.size(), 2);
    JsonArray grown = a;
    grown.append(4);
    EXPECT_EQ(a.size(), 2);
    EXPECT_FALSE(a.at(1).toArray().isFrozen());
}

struct RawCase {
    const char* name;
    QByteArray text;
    const char* code;
    QByteArray raw;
};

TEST(RegistryBoundedJson, RawMemberCapture)
{
    // The limit counts the raw bytes with their quotes: 4,606 letters plus two quotes are 4,608
    // and pass, 4,607 make 4,609 and fail.
    const QByteArray sized4608 = "{\"hv_registry_authority_v1\":\"" + QByteArray(4606, 'a') + "\"}";
    const QByteArray sized4609 = "{\"hv_registry_authority_v1\":\"" + QByteArray(4607, 'a') + "\"}";
    // The captured bytes run from the first to the last byte of the value: blanks and escapes
    // inside stay as written, blanks around it are dropped. The member is found by its unescaped
    // name and only directly in the top-level object. That object counts as one level, so seven
    // nested arrays reach depth 8 and eight reach 9.
    const RawCase cases[] = {
        {"object with inner spacing",
         "{ \"sig\":\"x\",\n  \"hv_registry_authority_v1\" :  { \"a\" : 1 , \"b\":[ 1, 2 ] }  ,\"t\":0}", "",
         "{ \"a\" : 1 , \"b\":[ 1, 2 ] }"},
        {"string keeps quotes and escapes", "{\"hv_registry_authority_v1\":\"a\\u0041\\n\"}", "", "\"a\\u0041\\n\""},
        {"primitive without trailing blanks", "{\"hv_registry_authority_v1\": 12 \t}", "", "12"},
        {"key spelled with an escape", "{\"hv_registry_authority_v\\u0031\":[]}", "", "[]"},
        {"raw value of 4,608 bytes", sized4608, "", "\"" + QByteArray(4606, 'a') + "\""},
        {"raw value of 4,609 bytes", sized4609, "registry_json_raw_member", ""},
        {"absent", "{\"other\":{}}", "registry_json_raw_member", ""},
        {"one object deeper", "{\"x\":{\"hv_registry_authority_v1\":{}}}", "registry_json_raw_member", ""},
        {"inside an array member", "{\"x\":[{\"hv_registry_authority_v1\":{}}]}", "registry_json_raw_member", ""},
        {"top-level array", "[{\"hv_registry_authority_v1\":{}}]", "registry_json_object", ""},
        {"repeated", "{\"hv_registry_authority_v1\":1,\"hv_registry_authority_v1\":2}", "duplicate_json_key", ""},
        {"over 12,288 bytes", "{\"hv_registry_authority_v1\":1,\"p\":\"" + QByteArray(12'300, 'p') + "\"}",
         "sync_json_wire_size_invalid", ""},
        {"depth 9", "{\"hv_registry_authority_v1\":[[[[[[[[]]]]]]]]}", "sync_json_depth_limit_exceeded", ""},
        {"depth 8", "{\"hv_registry_authority_v1\":[[[[[[[]]]]]]]}", "", "[[[[[[[]]]]]]]"},
        {"string over 4,608 bytes", "{\"hv_registry_authority_v1\":1,\"p\":\"" + QByteArray(4609, 'p') + "\"}",
         "sync_json_string_limit_exceeded", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rawOutcome(c.text), c.code) << c.name;
        if (*c.code == 0) {
            const RegistryBoundedJsonObject r = RegistryBoundedJson::decodeObjectWithRawMember(c.text);
            EXPECT_EQ(r.rawMember, c.raw) << c.name;
            EXPECT_TRUE(r.object.isFrozen()) << c.name;
            EXPECT_TRUE(r.object.contains(QStringLiteral("hv_registry_authority_v1"))) << c.name;
        }
    }
    const auto r = RegistryBoundedJson::decodeObjectWithRawMember("{\"hv_registry_authority_v1\":{\"k\":[1]}}");
    EXPECT_EQ(r.object.value("hv_registry_authority_v1").toObject().value("k").toArray().at(0).toInteger(), 1);
}

// Hostile inputs end in their code.
TEST(RegistryBoundedJson, BadInput)
{
    QByteArray huge = "{\"a\":\"" + QByteArray(100 * 1000 * 1000, 'x') + "\"}";
    EXPECT_EQ(objectOutcome(huge), "sync_json_wire_size_invalid");
    // With the byte limit raised to the text's own size, the string limit of 1 MiB is the next to
    // stop it.
    EXPECT_EQ(thrownWhat<FormatError>([&] { RegistryBoundedJson::decodeObject(huge, huge.size(), 16, 1 << 20, 32768); }),
              "sync_json_string_limit_exceeded");
    huge.clear();
    EXPECT_EQ(thrownWhat<FormatError>([&] {
                  // The brackets are never closed, yet the depth code comes back: the limit of 16
                  // is hit long before the end of the text could show that closings are missing.
                  const QByteArray deep = "{\"a\":" + QByteArray(100'000, '[');
                  RegistryBoundedJson::decodeObject(deep, 1 << 20, 16, 1 << 20, 1 << 20);
              }),
              "sync_json_depth_limit_exceeded");
    // 0xE2 opens a three-byte sequence, but 0x28 is an ordinary ( and no continuation byte. The
    // two escapes below are lone halves of a surrogate pair: a low one without a high, and a high
    // one followed by x.
    EXPECT_EQ(objectOutcome("{\"a\":\"\xe2\x28\xa1\"}"), "sync_json_utf8_invalid");
    EXPECT_EQ(objectOutcome("{\"a\":\"\\udc00\"}"), "sync_json_unicode_escape_invalid");
    EXPECT_EQ(rawOutcome("{\"hv_registry_authority_v1\":\"\\ud800x\"}"), "sync_json_unicode_escape_invalid");
}
}  // namespace
