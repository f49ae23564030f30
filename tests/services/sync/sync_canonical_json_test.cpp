#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_json_wire_preflight.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace {
const char* kDepth = "Canonical JSON exceeds the depth limit.";
const char* kTokens = "Canonical JSON exceeds the structural token limit.";
const char* kEntries = "Canonical JSON collection exceeds the entry limit.";
const char* kString = "Canonical JSON string exceeds the byte limit.";
const char* kEvent = "Canonical JSON exceeds the event limit.";
const char* kFinite = "Canonical JSON numbers must be finite.";

// leaf wrapped in `levels` maps, so that leaf sits at level `levels`.
JsonValue nestedMaps(int levels, JsonValue leaf)
{
    JsonValue v = std::move(leaf);
    for (int i = 0; i < levels; ++i)
        v = JsonObject{{"k", v}};
    return v;
}

JsonValue nestedLists(int levels, JsonValue leaf)
{
    JsonValue v = std::move(leaf);
    for (int i = 0; i < levels; ++i)
        v = JsonArray{v};
    return v;
}

JsonArray listOf(int n, const JsonValue& item)
{
    std::vector<JsonValue> values(size_t(n), item);
    return JsonArray(std::move(values));
}

QString lone(char16_t unit) { return QString(QChar(unit)); }

struct TextCase {
    const char* name;
    JsonValue value;
    QByteArray text;
};

TEST(SyncCanonicalJson, ExactCanonicalTexts)
{
    QString mixed = QStringLiteral("\t\"") + lone(0x1f) + lone(0xD800) + QStringLiteral("\u00e9/\x7f\\");
    const TextCase cases[] = {
        {"keys A a b, no blank",
         JsonObject{{"b", 1}, {"a", JsonArray{JsonValue(true), JsonValue(nullptr)}}, {"A", "x"}},
         "{\"A\":\"x\",\"a\":[true,null],\"b\":1}"},
        {"string escapes", JsonValue(mixed), "\"\\t\\\"\\u001f\\ud800\xc3\xa9/\x7f\\\\\""},
        {"all short escapes and \\u00xx",
         JsonValue(QStringLiteral("\b\f\n\r\t") + lone(0) + lone(0x0b) + lone(0x1e)),
         "\"\\b\\f\\n\\r\\t\\u0000\\u000b\\u001e\""},
        {"lone low surrogate and a pair", JsonValue(lone(0xDC00) + QString::fromUtf8("\xf0\x9f\x98\x80")),
         "\"\\udc00\xf0\x9f\x98\x80\""},
        {"real 2.0", JsonValue(2.0), "2.0"},
        {"integer 2", JsonValue(2), "2"},
        {"1e-7", JsonValue(1e-7), "1e-7"},
        {"0.000001", JsonValue(0.000001), "0.000001"},
        {"100.0", JsonValue(100.0), "100.0"},
        {"1e21", JsonValue(1e21), "1e+21"},
        {"-0.0", JsonValue(-0.0), "-0.0"},
        {"negative integer", JsonValue(-9007199254740991LL), "-9007199254740991"},
        {"scalars", JsonArray{JsonValue(nullptr), JsonValue(false), JsonValue(true), JsonValue(0.5), JsonValue("")},
         "[null,false,true,0.5,\"\"]"},
        {"empty containers", JsonObject{{"m", JsonObject()}, {"l", JsonArray()}}, "{\"l\":[],\"m\":{}}"},
        // UTF-16 code-unit order: U+FFFF sorts after the pair D83D DE00 although
        // its code point is lower; a prefix sorts first; the empty key first of all.
        {"code-unit key order",
         JsonObject{{QString(QChar(0xFFFF)), 1}, {QString::fromUtf8("\xf0\x9f\x98\x80"), 2}, {"\u00e9", 3},
                    {"z", 4}, {"ab", 5}, {"a", 6}, {"", 7}, {"B", 8}},
         "{\"\":7,\"B\":8,\"a\":6,\"ab\":5,\"z\":4,\"\xc3\xa9\":3,\"\xf0\x9f\x98\x80\":2,\"\xef\xbf\xbf\":1}"},
        {"nested maps sorted at every level",
         JsonObject{{"y", JsonArray{JsonObject{{"d", 1}, {"c", 2}}}}, {"x", JsonObject{{"b", 1.5}, {"a", "s"}}}},
         "{\"x\":{\"a\":\"s\",\"b\":1.5},\"y\":[{\"c\":2,\"d\":1}]}"},
        {"top-level text", JsonValue("x"), "\"x\""},
        {"top-level null", JsonValue(), "null"},
    };
    for (const auto& c : cases) {
        // Written straight from the value and from its snapshot: the same bytes.
        EXPECT_EQ(SyncCanonicalJson::encodeUtf8(c.value), c.text) << c.name;
        EXPECT_EQ(SyncCanonicalJson::encodeUtf8(SyncCanonicalJson::snapshot(c.value)), c.text) << c.name;
        EXPECT_EQ(SyncCanonicalJson::encode(c.value), QString::fromUtf8(c.text)) << c.name;
        // A canonical text reads back to a value whose canonical text is itself.
        const auto back = JsonReader::read(c.text);
        ASSERT_TRUE(back.ok()) << c.name;
        EXPECT_EQ(SyncCanonicalJson::encodeUtf8(back.value), c.text) << c.name;
        if (!c.text.contains("\\ud")) {  // lone surrogates: see below
            EXPECT_NO_THROW(SyncJsonWirePreflight::validate(c.text, c.text.size())) << c.name;
        }
    }
}

// A lone surrogate is written as its escape, which the wire preflight refuses:
// such text can be hashed and stored locally but is not accepted off the wire.
TEST(SyncCanonicalJson, LoneSurrogateTextIsRefusedByThePreflight)
{
    const QByteArray text = SyncCanonicalJson::encodeUtf8(JsonArray{lone(0xD800)});
    EXPECT_EQ(text, QByteArray("[\"\\ud800\"]"));
    EXPECT_THROW(SyncJsonWirePreflight::validate(text, text.size()), FormatError);
}

TEST(SyncCanonicalJson, Sha256OfTheUtf8Text)
{
    EXPECT_EQ(SyncCanonicalJson::sha256Hex(JsonObject()),
              QStringLiteral("44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"));
    const JsonObject v{{"b", 1}, {"a", JsonArray{JsonValue(true), JsonValue(nullptr)}}, {"A", "x"}};
    EXPECT_EQ(SyncCanonicalJson::sha256Hex(v),
              QStringLiteral("6705a9749e63e4f7e905c97c95475f36cc8afb3376ff5071626c73e6942d47ad"));
}

// Large objects (kept with an index), objects already in order, snapshots nested in a new value
// and members in reverse order: the value and its snapshot give the same text.
TEST(SyncCanonicalJson, ValueAndItsSnapshotWriteTheSameText)
{
    JsonObject wide;
    for (int i = 40; i-- > 0;)
        wide.insert(QStringLiteral("k%1").arg(i, 2, 10, QLatin1Char('0')), JsonObject{{"z", i}, {"\u0939", "\u0939\n"}});
    JsonObject ordered{{"a", 1}, {"b", JsonArray{JsonObject{{"d", 1}, {"c", 2}}}}, {"c", 3}};
    const JsonValue nested = SyncCanonicalJson::snapshot(JsonObject{{"y", 1}, {"x", JsonArray{wide}}});
    const JsonValue value(JsonObject{{"wide", wide}, {"ordered", ordered}, {"nested", nested}, {"again", nested}});
    const QByteArray text = SyncCanonicalJson::encodeUtf8(value);
    EXPECT_EQ(text, SyncCanonicalJson::encodeUtf8(SyncCanonicalJson::snapshot(value)));
    EXPECT_TRUE(text.startsWith("{\"again\":{\"x\":[{\"k00\":{\"z\":0,\"\xe0\xa4\xb9\":\"\xe0\xa4\xb9\\n\"},\"k01\""));
    EXPECT_TRUE(text.contains("\"ordered\":{\"a\":1,\"b\":[{\"c\":2,\"d\":1}],\"c\":3}"));
    // The value itself keeps its own order.
    EXPECT_EQ(value.toObject().keys().first(), QStringLiteral("wide"));
}

TEST(SyncCanonicalJson, SnapshotsAreFrozenSortedAndReused)
{
    JsonObject source{{"b", JsonArray{JsonValue(1), JsonValue(2)}}, {"a", JsonObject{{"y", 1}, {"x", 2}}}};
    const JsonValue snap = SyncCanonicalJson::snapshot(source);
    ASSERT_TRUE(SyncCanonicalJson::isSnapshot(snap));
    EXPECT_FALSE(SyncCanonicalJson::isSnapshot(source));
    const JsonObject& o = snap.toObject();
    EXPECT_TRUE(o.isFrozen());
    EXPECT_EQ(o.keys(), QStringList({"a", "b"}));
    EXPECT_EQ(o.value("a").toObject().keys(), QStringList({"x", "y"}));
    EXPECT_TRUE(SyncCanonicalJson::isSnapshot(o.value("a")));
    EXPECT_TRUE(o.value("b").toArray().isFrozen());

    // A snapshot of a snapshot is the same object.
    EXPECT_EQ(SyncCanonicalJson::snapshot(snap).toObject().identity(), o.identity());

    // Changing the source or a copy of the snapshot leaves the snapshot alone.
    source.insert("c", 3);
    JsonObject copy = snap.toObject();
    copy.insert("z", 1);
    EXPECT_FALSE(copy.isFrozen());
    EXPECT_EQ(o.size(), 2);
    EXPECT_EQ(SyncCanonicalJson::encodeUtf8(snap), QByteArray("{\"a\":{\"x\":2,\"y\":1},\"b\":[1,2]}"));

    // A snapshot nested in a new value is kept as it is, not copied.
    const JsonValue outer = SyncCanonicalJson::snapshot(JsonArray{snap, JsonValue(1)});
    EXPECT_EQ(outer.toArray().at(0).toObject().identity(), o.identity());
    EXPECT_EQ(SyncCanonicalJson::encodeUtf8(outer), QByteArray("[{\"a\":{\"x\":2,\"y\":1},\"b\":[1,2]},1]"));

    // The flat-map path gives a snapshot too.
    const JsonValue flat = SyncCanonicalJson::snapshot(JsonObject{{"b", 1}, {"a", "x"}});
    EXPECT_TRUE(SyncCanonicalJson::isSnapshot(flat));
    EXPECT_EQ(flat.toObject().keys(), QStringList({"a", "b"}));
}

struct LimitCase {
    const char* name;
    std::function<JsonValue()> build;
    const char* failure;  // "" when accepted
};

TEST(SyncCanonicalJson, LimitsAtTheirBounds)
{
    const double inf = std::numeric_limits<double>::infinity();
    const QString mib(1'048'576, QChar('a'));
    // 8 lists holding 32,759 scalars: 1 + 8 + 32,759 = 32,768 tokens.
    const auto tokenLists = [](int extra) {
        JsonArray top;
        for (int i = 0; i < 7; ++i)
            top.append(listOf(4095, JsonValue(1)));
        top.append(listOf(4094 + extra, JsonValue(1)));
        return JsonValue(top);
    };
    const auto mapOf = [](int n, bool nested) {
        JsonObject m;
        for (int i = 0; i < n; ++i)
            m.insert(QStringLiteral("k%1").arg(i), nested ? JsonValue(JsonArray()) : JsonValue(i));
        return m;
    };
    const LimitCase cases[] = {
        {"value at level 16", [] { return nestedMaps(16, JsonValue(1)); }, ""},
        {"value at level 17", [] { return nestedMaps(17, JsonValue(1)); }, kDepth},
        {"empty map at level 16", [] { return nestedMaps(16, JsonObject()); }, ""},
        {"empty map at level 17", [] { return nestedMaps(17, JsonObject()); }, kDepth},
        {"list at level 16", [] { return nestedLists(16, JsonArray()); }, ""},
        {"list at level 17", [] { return nestedLists(17, JsonArray()); }, kDepth},
        {"4,096 values", [] { return JsonValue(listOf(4096, JsonValue(true))); }, ""},
        {"4,097 values", [] { return JsonValue(listOf(4097, JsonValue(true))); }, kEntries},
        {"flat map of 4,096", [&] { return JsonValue(mapOf(4096, false)); }, ""},
        {"flat map of 4,097", [&] { return JsonValue(mapOf(4097, false)); }, kEntries},
        {"nested map of 4,097", [&] { return JsonValue(JsonArray{mapOf(4097, true)}); }, kEntries},
        {"32,768 tokens", [&] { return tokenLists(0); }, ""},
        {"32,769 tokens", [&] { return tokenLists(1); }, kTokens},
        {"string of 1 MiB", [&] { return JsonValue(JsonArray{mib}); }, ""},
        {"string of 1 MiB + 1", [&] { return JsonValue(JsonArray{mib + QChar('a')}); }, kString},
        {"key of 1 MiB + 1", [&] { return JsonValue(JsonObject{{mib + QChar('a'), 1}}); }, kString},
        {"flat-map value of 1 MiB + 1", [&] { return JsonValue(JsonObject{{"k", mib + QChar('a')}}); }, kString},
        // Three-byte characters: 349,525 * 3 + 1 = 1,048,576 bytes.
        {"U+0939 at 1 MiB", [] { return JsonValue(QString(349'525, QChar(0x0939)) + QChar('a')); }, ""},
        {"U+0939 past 1 MiB", [] { return JsonValue(QString(349'525, QChar(0x0939)) + QStringLiteral("ab")); },
         kString},
        // A lone surrogate counts three bytes (and is written as six).
        {"lone surrogate at 1 MiB", [] { return JsonValue(QString(1'048'573, QChar('a')) + lone(0xDC00)); }, ""},
        {"lone surrogate past 1 MiB", [] { return JsonValue(QString(1'048'574, QChar('a')) + lone(0xDC00)); },
         kString},
        {"two 1 MiB strings", [&] { return JsonValue(JsonArray{mib, mib}); }, kEvent},
        {"NaN", [] { return JsonValue(std::nan("")); }, kFinite},
        {"infinity in a flat map", [=] { return JsonValue(JsonObject{{"a", inf}}); }, kFinite},
        {"-infinity nested", [=] { return nestedLists(3, JsonValue(-inf)); }, kFinite},
    };
    for (const auto& c : cases) {
        const JsonValue v = c.build();
        EXPECT_EQ(thrownWhat<FormatError>([&] { SyncCanonicalJson::snapshot(v); }), c.failure) << c.name;
        EXPECT_EQ(thrownWhat<FormatError>([&] { SyncCanonicalJson::encode(v); }), c.failure) << c.name;
    }
}

// A snapshot that fits on its own is still counted where it is placed.
TEST(SyncCanonicalJson, NestedSnapshotsCountAgainstTheOuterLimits)
{
    const JsonValue deep = SyncCanonicalJson::snapshot(nestedMaps(16, JsonValue(1)));
    EXPECT_EQ(thrownWhat<FormatError>([&] { SyncCanonicalJson::encode(JsonArray{deep}); }), kDepth);
    const JsonValue deepEmpty = SyncCanonicalJson::snapshot(nestedMaps(15, JsonObject()));
    EXPECT_EQ(thrownWhat<FormatError>([&] { SyncCanonicalJson::encode(JsonArray{deepEmpty}); }), "");
    EXPECT_EQ(thrownWhat<FormatError>([&] { SyncCanonicalJson::encode(JsonArray{JsonArray{deepEmpty}}); }), kDepth);

    // 1 + 4 * (1 + 4,095) = 16,385 tokens; two of them side by side exceed 32,768.
    JsonArray half;
    for (int i = 0; i < 4; ++i)
        half.append(listOf(4095, JsonValue(0)));
    const JsonValue halfSnap = SyncCanonicalJson::snapshot(half);
    EXPECT_EQ(thrownWhat<FormatError>([&] { SyncCanonicalJson::encode(JsonArray{halfSnap}); }), "");
    EXPECT_EQ(thrownWhat<FormatError>([&] { SyncCanonicalJson::encode(JsonArray{halfSnap, halfSnap}); }), kTokens);

    const JsonValue bigString = SyncCanonicalJson::snapshot(JsonArray{QString(1'048'576, QChar('b'))});
    EXPECT_EQ(thrownWhat<FormatError>([&] { SyncCanonicalJson::encode(JsonArray{bigString}); }), "");
    EXPECT_EQ(thrownWhat<FormatError>([&] { SyncCanonicalJson::encode(JsonArray{bigString, bigString}); }), kEvent);
}

// The estimate counts an escaped character once; the written text decides.
TEST(SyncCanonicalJson, EventLimitMeasuredOnTheWrittenText)
{
    const QString controls(400'000, QChar(0x01));  // estimate 400,002, written 2,400,002
    const JsonValue v(JsonArray{controls});
    EXPECT_EQ(thrownWhat<FormatError>([&] { SyncCanonicalJson::snapshot(v); }), "");
    EXPECT_EQ(thrownWhat<FormatError>([&] { SyncCanonicalJson::encode(v); }), kEvent);
    EXPECT_EQ(thrownWhat<FormatError>([&] { SyncCanonicalJson::sha256Hex(v); }), kEvent);

    // Exactly 2,097,152 written bytes is accepted.
    const JsonValue atLimit(JsonArray{QString(1'048'574, QChar('a')), QString(1'048'571, QChar('a'))});
    EXPECT_EQ(SyncCanonicalJson::encodeUtf8(atLimit).size(), 2'097'152);
    const JsonValue overLimit(JsonArray{QString(1'048'574, QChar('a')), QString(1'048'572, QChar('a'))});
    EXPECT_EQ(thrownWhat<FormatError>([&] { SyncCanonicalJson::encode(overLimit); }), kEvent);
}

TEST(SyncCanonicalJson, RefusalsAreFormatErrorsNotArgumentErrors)
{
    // Keys are always text in JsonObject, so the key refusal (an ArgumentError)
    // cannot occur; every limit is a FormatError.
    EXPECT_THROW(SyncCanonicalJson::encode(nestedLists(17, JsonValue(1))), FormatError);
    try {
        SyncCanonicalJson::encode(JsonValue(std::numeric_limits<double>::quiet_NaN()));
        FAIL();
    } catch (const ArgumentError&) {
        FAIL() << "a non-finite number is a format error";
    } catch (const FormatError& e) {
        EXPECT_STREQ(e.typeName(), "FormatError");
    }
}
}  // namespace

namespace {
// Values built in code, however large or deep, end in their message.
TEST(SyncCanonicalJson, BadInput)
{
    {
        // 100 MB of UTF-8 in one string (U+0939 is three bytes).
        const JsonValue huge(QString(100'000'000 / 3, QChar(0x0939)));
        EXPECT_EQ(thrownWhat<FormatError>([&] { SyncCanonicalJson::encode(JsonObject{{"note", huge}}); }), kString);
        EXPECT_EQ(thrownWhat<FormatError>([&] { SyncCanonicalJson::encode(JsonArray{JsonArray{huge}}); }), kString);
    }
    {
        JsonValue deep = JsonArray();
        for (int i = 0; i < 100'000; ++i)
            deep = (i % 2) ? JsonValue(JsonArray{deep}) : JsonValue(JsonObject{{"k", deep}});
        EXPECT_EQ(thrownWhat<FormatError>([&] { SyncCanonicalJson::encode(deep); }), kDepth);
    }
}
}  // namespace
