// The inventory value rules, the unit definitions and the canonical payload snapshot they read
// through: every refusal names the code the records rely on.

#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "services/dental/core/dental_core_canonical_value.h"
#include "services/dental/inventory/inventory_unit_definition.h"
#include "services/dental/inventory/inventory_value.h"
#include "services/sync/sync_canonical_json.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

namespace {

// The code handed to every check that takes one. A refusal that reads "field_code" shows the check
// throws its caller's code, while checks called without it, such as signedNonZeroInteger, answer
// with a fixed code of their own.
const QString kCode = QStringLiteral("field_code");

// Runs the call and gives back the FormatError message as text, or "<accepted>" when nothing is
// thrown, so accepted and refused cases fit in one table. The call's own result is dropped, so a
// test that needs the value has to call the check again.
template <typename F>
std::string refusal(F&& call)
{
    return thrownMessage<FormatError>(std::forward<F>(call)).toStdString();
}

JsonValue text(const QString& s)
{
    return JsonValue(s);
}

// Does no checking, so tables can build broken entries such as 1/-1. The int64 parameters make
// both numbers JSON integers; a case that needs a real, a missing key or an extra key writes its
// object out by hand.
JsonObject conversion(const char* unit, std::int64_t numerator, std::int64_t denominator)
{
    return JsonObject{{"base_numerator", numerator}, {"unit_code", unit}, {"unit_denominator", denominator}};
}

JsonObject definition(const char* base, JsonArray conversions)
{
    return JsonObject{{"base_unit_code", base}, {"conversions", std::move(conversions)}};
}

} // namespace

TEST(InventoryValue, IdentifiersAndBoundedTexts)
{
    struct Case {
        QString value;
        bool identifier;
    };
    // Separates a byte limit from a character limit: 86 characters would pass a limit of 256
    // characters, but at 3 bytes each they go over 256 bytes. The accepted row with 85 of them
    // comes to 255 bytes.
    const QString threeByte(86, QChar(0x0915));  // 258 UTF-8 bytes
    // Identifiers hold 1 to 256 UTF-8 bytes. The space, tab, DEL and empty rows are refused, while
    // the last row shows that punctuation and non-ASCII letters may stay.
    const Case identifiers[] = {
        {QString(256, u'a'), true},          {QString(257, u'a'), false},   {threeByte, false},
        {QString(85, QChar(0x0915)), true},  {QStringLiteral("a b"), false}, {QStringLiteral("a\tb"), false},
        {QStringLiteral("a\x7f"), false},    {QString(), false},            {QStringLiteral("item:1/é"), true},
    };
    for (const Case& c : identifiers) {
        // The checks take a pointer to the value, so it needs a named local that outlives the
        // call.
        const JsonValue v = text(c.value);
        EXPECT_EQ(refusal([&] { InventoryValue::identifier(&v, kCode); }), c.identifier ? "<accepted>" : "field_code")
            << c.value.left(12).toStdString();
    }
    // A value of the wrong type gets the same code as a malformed string; the number is not turned
    // into the text "7".
    const JsonValue number(7);
    EXPECT_EQ(refusal([&] { InventoryValue::identifier(&number, kCode); }), "field_code");
    // A null pointer and a JSON null both read as no identifier, without a refusal.
    EXPECT_FALSE(InventoryValue::optionalIdentifier(nullptr, kCode));
    const JsonValue null;
    EXPECT_FALSE(InventoryValue::optionalIdentifier(&null, kCode));

    // The rules differ from those for identifiers: inner spaces, a newline and even DEL pass, but
    // a carriage return, a tab, an outer space and empty text do not. In the DEL row the space
    // after \x7f also ends the hex escape.
    const std::pair<const char*, bool> texts[] = {
        {"two\nlines", true}, {"car\rriage", false}, {" leading", false}, {"tab\there", false},
        {"del\x7f ok", true}, {"", false},           {"trailing ", false},
    };
    for (const auto& [t, ok] : texts) {
        const JsonValue v(QString::fromUtf8(t));
        EXPECT_EQ(refusal([&] { InventoryValue::boundedText(&v, 64, kCode); }), ok ? "<accepted>" : "field_code") << t;
    }
    // The limit is inclusive: nine characters are refused at 8 and accepted at 9. The text is
    // ASCII, so this pair does not tell bytes from characters.
    const JsonValue long9(QString(9, u'x'));
    EXPECT_EQ(refusal([&] { InventoryValue::boundedText(&long9, 8, kCode); }), "field_code");
    EXPECT_EQ(refusal([&] { InventoryValue::boundedText(&long9, 9, kCode); }), "<accepted>");
}

TEST(InventoryValue, IntegersBooleansAndTimestamps)
{
    // 2^53 - 1, the largest integer a double holds without ambiguity with its neighbour, is the
    // last one accepted; the next value, 2^53, is refused.
    const JsonValue safe(std::int64_t(9'007'199'254'740'991LL));
    const JsonValue unsafe(std::int64_t(9'007'199'254'740'992LL));
    const JsonValue zero(0);
    const JsonValue minus(-3);
    // Whole in value but stored as a real. The integer checks go by the stored type, so 1.0 is
    // refused where the integer 1 would fit.
    const JsonValue real(1.0);
    const JsonValue flag(true);
    EXPECT_EQ(InventoryValue::nonNegativeInteger(&safe, kCode), 9'007'199'254'740'991LL);
    EXPECT_EQ(InventoryValue::nonNegativeInteger(&zero, kCode), 0);
    for (const JsonValue* bad : {&unsafe, &minus, &real, &flag})
        EXPECT_EQ(refusal([&] { InventoryValue::nonNegativeInteger(bad, kCode); }), "field_code");
    EXPECT_EQ(refusal([&] { InventoryValue::positiveInteger(&zero, kCode); }), "field_code");
    EXPECT_EQ(InventoryValue::signedNonZeroInteger(&minus), -3);
    for (const JsonValue* bad : {&zero, &unsafe, &real})
        EXPECT_EQ(refusal([&] { InventoryValue::signedNonZeroInteger(bad); }), "inventory_movement_quantity_invalid");
    EXPECT_TRUE(InventoryValue::boolean(&flag, kCode));
    // No coercion in this direction either: 0 does not read as false, just as true was refused as
    // an integer above.
    EXPECT_EQ(refusal([&] { InventoryValue::boolean(&zero, kCode); }), "field_code");

    // Only the six-digit canonical form of an instant is a timestamp.
    const JsonValue six(QStringLiteral("2024-05-01T09:30:00.000000Z"));
    EXPECT_EQ(InventoryValue::timestamp(&six, kCode), Instant::fromUtc(2024, 5, 1, 9, 30));
    // All three name the same instant as the accepted text, so it is the spelling that is refused:
    // three fraction digits, no fraction, and an offset in place of Z.
    for (const char* t : {"2024-05-01T09:30:00.000Z", "2024-05-01T09:30:00Z", "2024-05-01T09:30:00.000000+00:00"}) {
        const JsonValue v(QString::fromLatin1(t));
        EXPECT_EQ(refusal([&] { InventoryValue::timestamp(&v, kCode); }), "field_code") << t;
    }
}

TEST(InventoryValue, ExpiryDatesAreRealCalendarDates)
{
    // The day is checked against month and leap year, the year runs from 0001 to 9999, and month
    // and day need two digits. The row with full-width digits guards against a digit test that
    // accepts any Unicode digit; fromUtf8 below is needed to carry it intact.
    const std::pair<const char*, bool> dates[] = {
        {"2024-02-29", true},  {"2023-02-29", false}, {"2024-13-01", false}, {"0000-01-01", false},
        {"2024-1-05", false},  {"2024-02-30", false}, {"9999-12-31", true},  {"0001-01-01", true},
        {"2024-04-31", false}, {"２０２４-01-01", false}, {"2024-01-01 ", false},
    };
    for (const auto& [d, ok] : dates) {
        const JsonValue v(QString::fromUtf8(d));
        EXPECT_EQ(refusal([&] { InventoryValue::expiryDate(&v, kCode); }), ok ? "<accepted>" : "field_code") << d;
    }
    const JsonValue leap(QStringLiteral("2024-02-29"));
    // A date is read as midnight UTC of that day, which is the one form formatExpiryDate accepts
    // back.
    EXPECT_EQ(InventoryValue::expiryDate(&leap, kCode), Instant::fromUtc(2024, 2, 29));

    // Formatting pads the year to four digits and never rounds down to the day: an instant even
    // one microsecond past UTC midnight is refused, under a fixed code.
    EXPECT_EQ(InventoryValue::formatExpiryDate(Instant::fromUtc(2027, 3, 7)), u"2027-03-07");
    EXPECT_EQ(InventoryValue::formatExpiryDate(Instant::fromUtc(1, 1, 1)), u"0001-01-01");
    // One second past midnight, and the midnight of India (18:30 UTC the day before).
    for (const Instant at : {Instant::fromUtc(2027, 3, 7, 0, 0, 1), Instant::fromUtc(2027, 3, 6, 18, 30),
                             Instant::fromUtc(2027, 3, 7).plusMicros(1)})
        EXPECT_EQ(refusal([&] { InventoryValue::formatExpiryDate(at); }), "inventory_expiry_date_invalid");
}

TEST(InventoryValue, RationalsAndUnitConversions)
{
    // A ratio must be in lowest terms: 18/100 shares the factor 2 and is accepted only as 9/50.
    // Zero has the single form 0/1, so 0/5 is refused. Negative numerators, zero denominators and
    // numerators above 2^53 - 1 are refused as well.
    const std::tuple<std::int64_t, std::int64_t, bool> rationals[] = {
        {9, 50, true}, {18, 100, false}, {0, 1, true}, {0, 5, false}, {-1, 2, false}, {1, 0, false},
        {9'007'199'254'740'991LL, 1, true}, {9'007'199'254'740'992LL, 1, false},
    };
    for (const auto& [n, d, ok] : rationals)
        EXPECT_EQ(refusal([&] { InventoryValue::canonicalRational(n, d); }), ok ? "<accepted>" : "inventory_item_tax_invalid")
            << n << "/" << d;

    // The code tells which rule failed: a reducible ratio such as 2/4, a part that is zero or
    // negative, a part beyond 2^53 - 1, a bad unit code, or a wrong shape. Unit codes start with a
    // lowercase letter and run to 32 characters: the alphabet plus six digits fits, a seventh
    // digit does not. A real denominator counts as a wrong shape.
    const std::pair<JsonValue, const char*> conversions[] = {
        {conversion("box", 10, 1), "<accepted>"},
        {conversion("half", 1, 2), "<accepted>"},
        {conversion("box_10", 10, 1), "<accepted>"},
        {conversion("pair", 2, 4), "inventory_unit_ratio_noncanonical"},
        {conversion("none", 0, 1), "inventory_unit_ratio_invalid"},
        {conversion("neg", 1, -1), "inventory_unit_ratio_invalid"},
        {conversion("Box", 1, 1), "inventory_unit_code_invalid"},
        {conversion("1box", 1, 1), "inventory_unit_code_invalid"},
        {conversion("abcdefghijklmnopqrstuvwxyz012345", 1, 1), "<accepted>"},
        {conversion("abcdefghijklmnopqrstuvwxyz0123456", 1, 1), "inventory_unit_code_invalid"},
        {conversion("big", 9'007'199'254'740'992LL, 1), "inventory_unit_numerator_invalid"},
        {conversion("big", 1, 9'007'199'254'740'992LL), "inventory_unit_denominator_invalid"},
        {JsonObject{{"base_numerator", 1}, {"unit_code", "box"}, {"unit_denominator", 1.0}},
         "inventory_unit_conversion_invalid"},
        {JsonObject{{"base_numerator", 1}, {"unit_code", "box"}}, "inventory_unit_conversion_invalid"},
        {JsonObject{{"base_numerator", 1}, {"unit_code", "box"}, {"unit_denominator", 1}, {"note", "x"}},
         "inventory_unit_conversion_invalid"},
        {JsonArray{}, "inventory_unit_conversion_invalid"},
    };
    // The encoded value only labels a failure; GoogleTest evaluates the streamed part when the
    // expectation fails.
    for (const auto& [value, expected] : conversions)
        EXPECT_EQ(refusal([&] { InventoryUnitConversion::fromJson(value); }), expected)
            << SyncCanonicalJson::encode(value).toStdString();
}

TEST(InventoryValue, UnitDefinitionsHoldTheBaseAndAtMost32Units)
{
    // The base unit may be left out of the list or listed as 1/1, but not with another ratio. A
    // repeated code is refused even when both entries agree. Errors inside an entry keep the
    // entry's own code, as strip at 4/2 shows.
    const std::pair<JsonValue, const char*> cases[] = {
        {definition("tablet", {}), "<accepted>"},
        {definition("tablet", {conversion("tablet", 1, 1), conversion("strip", 10, 1)}), "<accepted>"},
        {definition("tablet", {conversion("tablet", 2, 1)}), "inventory_unit_base_ratio_invalid"},
        {definition("tablet", {conversion("strip", 10, 1), conversion("strip", 10, 1)}), "inventory_unit_duplicate_code"},
        {definition("tablet", {conversion("tablet", 1, 1), conversion("tablet", 1, 1)}), "inventory_unit_duplicate_code"},
        {definition("Tablet", {}), "inventory_unit_code_invalid"},
        {definition("tablet", {conversion("strip", 4, 2)}), "inventory_unit_ratio_noncanonical"},
        {JsonObject{{"base_unit_code", "tablet"}}, "inventory_unit_definition_invalid"},
        {JsonObject{{"base_unit_code", "tablet"}, {"conversions", JsonObject{}}}, "inventory_unit_definition_invalid"},
        {JsonObject{{"base_unit_code", 1}, {"conversions", JsonArray{}}}, "inventory_unit_definition_invalid"},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(refusal([&] { InventoryUnitDefinition::fromJson(value); }), expected)
            << SyncCanonicalJson::encode(value).toStdString();

    // 31 other units and the base make 32; 32 other units make 33; 33 entries are refused
    // before any is read.
    const auto others = [](int n) {
        // Codes are zero-padded, u00, u01 and so on, so text order equals number order, which the
        // position checks below rely on. Ratios start at 2/1. The temporary from toLatin1 lasts
        // until the append statement ends, so the pointer stays valid during the call.
        JsonArray list;
        for (int i = 0; i < n; ++i)
            list.append(conversion(QStringLiteral("u%1").arg(i, 2, 10, QChar(u'0')).toLatin1().constData(), i + 2, 1));
        return list;
    };
    const InventoryUnitDefinition full = InventoryUnitDefinition::fromJson(definition("m", others(31)));
    // The input never listed "m"; the written form adds the base as an entry, which brings the 31
    // up to 32.
    const JsonArray listed = full.toJson().value(QStringLiteral("conversions")).toArray();
    ASSERT_EQ(listed.size(), 32);
    EXPECT_EQ(listed.at(0).toObject().value(QStringLiteral("unit_code")).toString(), u"m");  // "m" < "u00"
    EXPECT_EQ(listed.at(31).toObject().value(QStringLiteral("unit_code")).toString(), u"u30");
    EXPECT_EQ(refusal([&] { InventoryUnitDefinition::fromJson(definition("m", others(32))); }),
              "inventory_unit_conversion_count_invalid");
    // Here the list itself has 33 entries because the base is among them, whereas the case above
    // reaches 33 only once the implied base is counted.
    JsonArray withBase = others(32);
    withBase.append(conversion("m", 1, 1));
    EXPECT_EQ(refusal([&] { InventoryUnitDefinition::fromJson(definition("m", withBase)); }),
              "inventory_unit_conversion_count_invalid");

    // The written form is canonical and reads back to the same definition.
    const InventoryUnitDefinition mixed = InventoryUnitDefinition::fromJson(
        definition("tablet", {conversion("strip", 10, 1), conversion("box", 100, 1), conversion("half", 1, 2)}));
    // Units come out sorted by code, not in input order, and the implied base appears as tablet
    // 1/1.
    EXPECT_EQ(SyncCanonicalJson::encode(JsonValue(mixed.toJson())),
              u"{\"base_unit_code\":\"tablet\",\"conversions\":[{\"base_numerator\":100,\"unit_code\":\"box\","
              u"\"unit_denominator\":1},{\"base_numerator\":1,\"unit_code\":\"half\",\"unit_denominator\":2},"
              u"{\"base_numerator\":10,\"unit_code\":\"strip\",\"unit_denominator\":1},{\"base_numerator\":1,"
              u"\"unit_code\":\"tablet\",\"unit_denominator\":1}]}");
    EXPECT_TRUE(mixed.toJson().isFrozen());
    // The input left the base out and the written form lists it, so equality also shows that both
    // spellings give the same definition.
    EXPECT_EQ(InventoryUnitDefinition::fromJson(JsonValue(mixed.toJson())), mixed);
}

TEST(InventoryValue, PayloadSnapshotLimits)
{
    const auto snap = [](const JsonValue& v) { return refusal([&] { InventoryValue::snapshotMap(v); }); };
    EXPECT_EQ(snap(JsonArray{}), "dental_value_map_required");

    // One list object under two keys is ambiguous; two equal lists are not.
    const JsonArray shared{1, 2};
    EXPECT_EQ(snap(JsonObject{{"a", shared}, {"b", shared}}), "dental_value_graph_ambiguous");
    EXPECT_EQ(snap(JsonObject{{"a", JsonArray{1, 2}}, {"b", JsonArray{1, 2}}}), "<accepted>");

    // The root map is depth 1: an empty map fifteen maps below it is depth 16.
    const auto nested = [](int levels, JsonValue leaf) {
        JsonValue v = std::move(leaf);
        for (int i = 0; i < levels; ++i)
            v = JsonObject{{"n", v}};
        return v;
    };
    EXPECT_EQ(snap(nested(15, JsonObject{})), "<accepted>");
    // Sixteen maps fill depths 1 to 16, so the number inside sits at depth 17. Plain values count
    // towards depth, not just maps.
    EXPECT_EQ(snap(nested(16, 1)), "dental_value_depth_invalid");

    EXPECT_EQ(snap(JsonObject{{"n", std::int64_t(9'007'199'254'740'991LL)}}), "<accepted>");
    EXPECT_EQ(snap(JsonObject{{"n", std::int64_t(-9'007'199'254'740'992LL)}}), "dental_value_integer_unsafe");
    EXPECT_EQ(snap(JsonObject{{"n", 1.0}}), "dental_value_number_invalid");
    // Keys hold 1 to 128 characters here, and a newline is refused in a key although boundedText
    // lets one through.
    EXPECT_EQ(snap(JsonObject{{QString(129, u'k'), 1}}), "dental_value_key_invalid");
    EXPECT_EQ(snap(JsonObject{{QString(128, u'k'), 1}}), "<accepted>");
    EXPECT_EQ(snap(JsonObject{{QString(), 1}}), "dental_value_key_invalid");
    EXPECT_EQ(snap(JsonObject{{"a\nb", 1}}), "dental_value_key_invalid");
    // This string also breaks the 32,768-byte payload limit, so the code shows that the limit on a
    // single string is reported first.
    EXPECT_EQ(snap(JsonObject{{"s", QString(65'537, u'x')}}), "dental_value_string_too_large");
    // 257 small numbers encode to under 1,000 bytes, so only the element count can cause this
    // refusal.
    JsonArray many;
    for (int i = 0; i < 257; ++i)
        many.append(i);
    EXPECT_EQ(snap(JsonObject{{"l", many}}), "dental_value_collection_too_large");

    // Inventory payloads stop at 32,768 bytes of canonical JSON: {"s":"..."} is 8 bytes more.
    EXPECT_EQ(snap(JsonObject{{"s", QString(32'760, u'x')}}), "<accepted>");
    EXPECT_EQ(snap(JsonObject{{"s", QString(32'761, u'x')}}), "inventory_payload_too_large");

    // The snapshot is canonical and read-only.
    const JsonObject copy = InventoryValue::snapshotMap(JsonObject{{"b", 1}, {"a", JsonArray{true}}});
    EXPECT_EQ(copy.keys(), (QStringList{"a", "b"}));
    EXPECT_TRUE(copy.isFrozen());
}

TEST(InventoryValue, ExactKeysCountANullAsPresent)
{
    // The key b holds a JSON null. If a null counted as absent, the second call below, which does
    // not list b, would be accepted. The third call fails because c, named in the last list, is
    // not in the payload.
    const JsonObject p{{"a", 1}, {"b", JsonValue()}};
    EXPECT_EQ(refusal([&] { InventoryValue::exactKeys(p, {"b"}, {"a"}); }), "<accepted>");
    EXPECT_EQ(refusal([&] { InventoryValue::exactKeys(p, {}, {"a"}); }), "inventory_payload_keys_invalid");
    EXPECT_EQ(refusal([&] { InventoryValue::exactKeys(p, {"b"}, {"a", "c"}); }), "inventory_payload_keys_invalid");
}
