// Money, estimate items and snapshots: every key, type and bound of the JSON form, the totals
// arithmetic at the edge of the safe-integer range, and the content hash over the canonical form.

#include "finance_records.h"

#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "services/dental/finance/estimate_snapshot.h"
#include "services/dental/finance/money_amount.h"

#include <gtest/gtest.h>

using namespace finance_records;

namespace {

// 2^53 - 1, the top of the range in which a double holds each integer exactly. MoneyAmount takes
// this value and its negative, and refuses one step beyond either.
constexpr std::int64_t kMax = 9'007'199'254'740'991LL;

// Gives "read" or the message of the first refusal. Refusals from the nested parts, the items and
// the money values, come out through the same call, which is why their messages stand in the same
// table as those of the snapshot.
QString read(const JsonObject& json)
{
    try {
        EstimateSnapshot::fromJson(json);
        return QStringLiteral("read");
    } catch (const FormatError& e) {
        return e.message();
    }
}

// with() replaces whole values at the top level, so the inner map is changed first and then put
// back as a whole. Calls can be nested: the case for another item revision first takes out
// "item:scaling@1" and then adds "item:scaling@2", which keeps the number of entries the same.
JsonObject hashesWith(const JsonObject& s, std::initializer_list<JsonObject::Member> members)
{
    return with(s, {{"source_hashes", with(s.value(QStringLiteral("source_hashes")).toObject(), members)}});
}

// One item and 258 provenance entries: the two it needs and 256 more.
JsonObject withTooManyHashes()
{
    // One item needs two entries, one for the plan and one for the item itself.
    JsonObject s = snapshot(JsonArray{item("a", 100, 1)});
    JsonObject hashes = s.value(QStringLiteral("source_hashes")).toObject();
    // The ids x-0 to x-255 differ from each other and from item "a", so no insert overwrites an
    // entry and the count is 2 + 256 = 258. A snapshot of 256 items needs 257 entries and is read,
    // so 258 is the first count above what the largest snapshot can need.
    for (int i = 0; i < 256; ++i)
        hashes.insert(QStringLiteral("item:x-%1@1").arg(i), kHash);
    // Inserting under an existing key replaces its value, so the snapshot keeps one source_hashes
    // map, now the longer one.
    s.insert(QStringLiteral("source_hashes"), hashes);
    return s;
}

// The ids must differ, since a repeated item id is refused even under another revision. The price
// of 100 paise keeps the sums small, so that the number of items is what decides the result.
JsonArray items(int n)
{
    JsonArray list;
    for (int i = 0; i < n; ++i)
        list.append(item(QStringLiteral("i-%1").arg(i), 100, 1));
    return list;
}

} // namespace

TEST(MoneyAmount, CurrencyAndSafeRange)
{
    // A money value may be negative. That prices, taxes and discounts may not be is a rule of the
    // estimate item, tested further down.
    EXPECT_EQ(MoneyAmount::inr(-kMax).paise(), -kMax);
    EXPECT_EQ(MoneyAmount::inr(kMax), MoneyAmount(QStringLiteral("INR"), kMax));
    EXPECT_NE(MoneyAmount::inr(1), MoneyAmount::inr(2));
    // Equal values must have equal hashes, or a QHash or QSet would fail to find them.
    EXPECT_EQ(qHash(MoneyAmount::inr(7)), qHash(MoneyAmount::inr(7)));
    try {
        // Both arguments are wrong on purpose: the message then shows which check comes first,
        // which a single wrong argument could not.
        MoneyAmount(QStringLiteral("inr"), kMax + 1);
        // Reached when nothing was thrown. Without it the test would pass in that case, because
        // the expectation stands inside the catch block.
        FAIL();
    } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), u"money_currency_invalid");  // the currency is tested first
    }
    // With the line below this covers both ends, since a check of the upper bound alone would let
    // -kMax - 1 through.
    EXPECT_THROW(MoneyAmount::inr(kMax + 1), FormatError);
    EXPECT_THROW(MoneyAmount::inr(-kMax - 1), FormatError);
}

TEST(EstimateSnapshot, AcceptedAndRefusedPayloads)
{
    // The fixture holds two lines: crown-16 at 500000 x 1 with tax 90000 and discount 50000, and
    // scaling at 150000 x 2. They come to 540000 + 300000 = 840000, the total that the cases below
    // move by one paisa.
    const JsonObject s = snapshot();
    const JsonObject crown = item("crown-16", 500000, 1, 90000, 50000);
    struct Case {
        const char* what;
        JsonObject json;
        const char* expected;
    };
    // The arguments of item() are id, unit price, quantity, tax, discount and revision. A line
    // total is price x quantity + tax - discount and may be zero but not negative: 300 + 18 - 400
    // = -82 is refused, 300 + 18 - 318 = 0 is read. The price kMax / 2 + 1 taken twice gives
    // 9007199254740992, one above kMax. Two lines of kMax with an equal discount each total zero,
    // yet their subtotals add up to 2 x kMax, so the sums need a range check of their own.
    const Case cases[] = {
        {"valid, version 2", s, "read"},
        {"valid, version 1", snapshot(false), "read"},
        {"256 items", snapshot(items(256)), "read"},
        {"257 items", snapshot(items(257)), "estimate_items_too_many"},
        {"no items", snapshot(JsonArray{}), "estimate_items_empty"},
        {"same item id, other revision", snapshot(JsonArray{item("a", 100, 1), item("a", 100, 1, 0, 0, 2)}),
         "estimate_item_duplicate"},
        {"valid until equal to created at", with(s, {{"valid_until", "2024-05-01T09:00:00.000000Z"}}),
         "estimate_validity_invalid"},
        {"valid until before created at", with(s, {{"valid_until", "2024-04-01T09:00:00.000000Z"}}),
         "estimate_validity_invalid"},
        {"created at, three fraction digits", with(s, {{"created_at", "2024-05-01T09:00:00.000Z"}}),
         "estimate_created_at_invalid"},
        {"valid until without Z", with(s, {{"valid_until", "2024-06-01T09:00:00.000000"}}), "estimate_valid_until_invalid"},
        {"version 2 without descriptions", with(s, {{"item_descriptions", "<absent>"}}), "estimate_fields_invalid"},
        {"version 1 with descriptions", with(s, {{"schema_version", 1}}), "estimate_fields_invalid"},
        {"version 3", with(snapshot(false), {{"schema_version", 3}}), "estimate_schema_invalid"},
        {"version as text", with(s, {{"schema_version", "2"}}), "estimate_schema_invalid"},
        {"other module", with(s, {{"module_id", "dental.core"}}), "estimate_schema_invalid"},
        {"notes missing", with(s, {{"notes", "<absent>"}}), "estimate_fields_invalid"},
        {"notes as number", with(s, {{"notes", 5}}), "estimate_notes_invalid"},
        {"notes of 65,536 bytes", with(s, {{"notes", QString(65536, u'n')}}), "read"},
        {"notes of 65,537 bytes", with(s, {{"notes", QString(65536, u'n') + u'n'}}), "estimate_notes_invalid"},
        {"an extra key", with(s, {{"comment", "x"}}), "estimate_fields_invalid"},
        {"plan revision as text", with(s, {{"plan_revision", "3"}}), "estimate_field_invalid"},
        {"plan id with a space", hashesWith(with(s, {{"plan_id", "plan 1"}}), {{"plan:plan 1@3", kHash}}),
         "estimate_plan_id_invalid"},
        {"creator of 129 characters", with(s, {{"creator", QString(129, u'c')}}), "estimate_creator_invalid"},
        {"items not a list", with(s, {{"items", JsonObject{}}}), "estimate_items_invalid"},
        {"an item not a map", with(s, {{"items", JsonArray{1}}}), "estimate_item_invalid"},
        {"description for an unknown item",
         with(s, {{"item_descriptions", JsonObject{{"crown-16", "Crown"}, {"other", "Scaling"}}}}),
         "estimate_item_descriptions_invalid"},
        {"an item without description", with(s, {{"item_descriptions", JsonObject{{"crown-16", "Crown"}}}}),
         "estimate_item_descriptions_invalid"},
        {"a description of spaces", with(s, {{"item_descriptions", JsonObject{{"crown-16", "  "}, {"scaling", "S"}}}}),
         "estimate_item_descriptions_invalid"},
        {"a description not a text", with(s, {{"item_descriptions", JsonObject{{"crown-16", 1}, {"scaling", "S"}}}}),
         "estimate_item_descriptions_invalid"},
        {"upper-case hash digit", hashesWith(s, {{"plan:plan-1@3", QString(63, u'a') + u'A'}}),
         "estimate_source_hash_invalid"},
        {"one extra provenance key", hashesWith(s, {{"plan:plan-1@2", kHash}}), "estimate_source_hashes_mismatch"},
        {"one item key missing", hashesWith(s, {{"item:scaling@1", "<absent>"}}), "estimate_source_hashes_mismatch"},
        {"item key of another revision", hashesWith(hashesWith(s, {{"item:scaling@1", "<absent>"}}), {{"item:scaling@2", kHash}}),
         "estimate_source_hashes_mismatch"},
        {"258 provenance entries", withTooManyHashes(), "estimate_source_hashes_too_many"},
        {"a provenance key with a tab", hashesWith(s, {{"plan:\t", kHash}}), "estimate_source_hash_key_invalid"},
        {"source hashes not texts", hashesWith(s, {{"plan:plan-1@3", 1}}), "estimate_source_hashes_invalid"},
        {"line total below zero", snapshot(JsonArray{item("a", 100, 3, 18, 400)}), "estimate_item_total_invalid"},
        {"line total zero", snapshot(JsonArray{item("a", 100, 3, 18, 318)}), "read"},
        {"line subtotal above the range", snapshot(JsonArray{item("a", kMax / 2 + 1, 2)}), "estimate_item_subtotal_invalid"},
        {"negative unit price", snapshot(JsonArray{item("a", -1, 1)}), "estimate_item_price_invalid"},
        {"negative tax", snapshot(JsonArray{item("a", 1, 1, -1)}), "estimate_item_tax_invalid"},
        {"negative discount", snapshot(JsonArray{item("a", 1, 1, 0, -1)}), "estimate_item_discount_invalid"},
        {"quantity zero", snapshot(JsonArray{item("a", 1, 0)}), "estimate_item_quantity_invalid"},
        {"item revision zero", snapshot(JsonArray{item("a", 1, 1, 0, 0, 0)}), "estimate_item_revision_invalid"},
        {"item id with a slash", snapshot(JsonArray{item("a/b", 1, 1)}), "estimate_item_id_invalid"},
        {"item quantity as text", snapshot(JsonArray{with(item("a", 1, 1), {{"quantity", "1"}})}),
         "estimate_item_field_invalid"},
        {"item with an extra key", snapshot(JsonArray{with(item("a", 1, 1), {{"note", "x"}})}), "estimate_fields_invalid"},
        {"two full lines leave the range",
         with(snapshot(JsonArray{item("a", kMax, 1), item("b", kMax, 1)}), {{"total", money(0)}}),
         "estimate_total_invalid"},
        {"subtotal beyond the range, total within",
         snapshot(JsonArray{item("a", kMax, 1, 0, kMax), item("b", kMax, 1, 0, kMax)}), "estimate_money_overflow"},
        {"total one paisa off", with(s, {{"total", money(840001)}}), "estimate_total_inconsistent"},
        {"subtotal one paisa off", with(s, {{"subtotal", money(800001)}}), "estimate_totals_inconsistent"},
        {"discount total one paisa off", with(s, {{"discount_total", money(49999)}}), "estimate_totals_inconsistent"},
        {"currency in lower case", with(s, {{"total", JsonObject{{"currency", "inr"}, {"paise", 840000}}}}),
         "money_currency_invalid"},
        {"paise beyond the range", with(s, {{"total", money(kMax + 1)}}), "money_paise_invalid"},
        {"money with an extra key", with(s, {{"total", with(money(840000), {{"rate", 1}})}}), "estimate_fields_invalid"},
        {"money paise as text", with(s, {{"total", JsonObject{{"currency", "INR"}, {"paise", "840000"}}}}),
         "estimate_money_invalid"},
        {"money not a map", with(s, {{"total", 840000}}), "estimate_money_invalid"},
    };
    // A mismatch does not stop the loop, and the what text tells which row failed, as the line
    // number is the same for each of them.
    for (const Case& c : cases)
        EXPECT_EQ(read(c.json).toStdString(), c.expected) << c.what;
}

TEST(EstimateSnapshot, TotalsAndTheWrittenForm)
{
    const EstimateSnapshot s = EstimateSnapshot::fromJson(snapshot());
    // 500000 x 1 + 150000 x 2. The subtotal is taken before tax and discount.
    EXPECT_EQ(s.subtotal(), MoneyAmount::inr(800000));
    EXPECT_EQ(s.taxTotal(), MoneyAmount::inr(90000));
    EXPECT_EQ(s.discountTotal(), MoneyAmount::inr(50000));
    // 800000 + 90000 - 50000, the subtotal plus tax less discount.
    EXPECT_EQ(s.total(), MoneyAmount::inr(840000));
    EXPECT_EQ(s.snapshotVersion(), 2);
    EXPECT_EQ(s.items().at(0).itemId(), u"crown-16");  // the order received
    // The key is "plan:", the id, "@" and the revision. The entries for items have the same shape
    // with "item:" in front, so a hash belongs to one revision, and a changed revision needs a new
    // entry.
    EXPECT_EQ(EstimateSnapshot::planProvenanceKey(QStringLiteral("p-7"), 3), u"plan:p-7@3");

    // What is written reads back to the same value; "notes": null stays null.
    const JsonObject written = s.toJson();
    // The key has to be written even when there are no notes, because a snapshot without it is
    // refused with estimate_fields_invalid.
    EXPECT_TRUE(written.value(QStringLiteral("notes")).isNull());
    EXPECT_EQ(EstimateSnapshot::fromJson(written), s);
    // Reading the written form gives a separate object, so this shows that the hash depends on the
    // values and not on the instance.
    EXPECT_EQ(qHash(EstimateSnapshot::fromJson(written)), qHash(s));
    // Equality has to take in the notes as well: this snapshot differs from s in nothing but "x"
    // in place of null.
    EXPECT_FALSE(EstimateSnapshot::fromJson(with(snapshot(), {{"notes", "x"}})) == s);
    // The written form equals the canonical form of the received JSON, so reading and writing
    // neither adds, drops nor alters a value.
    EXPECT_EQ(written, SyncCanonicalJson::snapshot(JsonValue(snapshot())).toObject());
    // Version 1 has to be written without the descriptions, not with an empty map, because its
    // reader refuses the key.
    EXPECT_EQ(EstimateSnapshot::fromJson(snapshot(false)).toJson().contains(QStringLiteral("item_descriptions")), false);
}

TEST(EstimateSnapshot, TheContentHashIsOverTheCanonicalForm)
{
    const EstimateSnapshot s = EstimateSnapshot::fromJson(snapshot());
    // The expected hash is computed straight from the fixture JSON, without going through
    // EstimateSnapshot. It therefore covers the whole snapshot object, including schema_name and
    // module_id, and two devices can agree on it from the JSON alone.
    EXPECT_EQ(s.contentHash(), SyncCanonicalJson::sha256Hex(JsonValue(snapshot())));
    // A SHA-256 digest has 32 bytes, written as two hex digits each.
    EXPECT_EQ(s.contentHash().size(), 64);

    // The same snapshot as another device may send it: keys in another order, other white space.
    const QByteArray text = R"({ "total": {"paise": 840000, "currency": "INR"},
        "source_hashes": {"item:scaling@1": ")" + kHash.toUtf8() + R"(", "plan:plan-1@3": ")" + kHash.toUtf8()
                            + R"(", "item:crown-16@1": ")" + kHash.toUtf8() + R"("},
        "items": [{"tax": {"currency": "INR", "paise": 90000}, "quantity": 1, "item_id": "crown-16",
                   "discount": {"paise": 50000, "currency": "INR"}, "unit_price": {"currency": "INR", "paise": 500000},
                   "item_revision": 1},
                  {"unit_price": {"currency": "INR", "paise": 150000}, "item_id": "scaling", "item_revision": 1,
                   "quantity": 2, "tax": {"currency": "INR", "paise": 0}, "discount": {"currency": "INR", "paise": 0}}],
        "notes": null, "creator": "user-1", "plan_revision": 3, "plan_id": "plan-1",
        "item_descriptions": {"scaling": "Crown scaling", "crown-16": "Crown crown-16"},
        "valid_until": "2024-06-01T09:00:00.000000Z", "created_at": "2024-05-01T09:00:00.000000Z",
        "subtotal": {"currency": "INR", "paise": 800000}, "tax_total": {"currency": "INR", "paise": 90000},
        "discount_total": {"currency": "INR", "paise": 50000}, "schema_version": 2,
        "module_id": "dental.finance", "schema_name": "dental.estimate_snapshot.v1"})";
    // Goes through the JSON reader because key order and white space exist in the text and have to
    // be met there, not in an object built by hand.
    const JsonReader::Result parsed = JsonReader::read(text);
    // ASSERT ends the test here, since the next line uses the parsed value.
    ASSERT_TRUE(parsed.ok());
    // The order of the items is the same in both forms. Just the order of keys inside the maps and
    // the white space differ, and the canonical form evens these out before hashing.
    EXPECT_EQ(EstimateSnapshot::fromJson(parsed.value.toObject()).contentHash(), s.contentHash());

    // Any change of a value changes it, the fixed values and the notes included.
    EXPECT_NE(EstimateSnapshot::fromJson(with(snapshot(), {{"notes", ""}})).contentHash(), s.contentHash());
    // One differing character in a single text field is enough to give another hash.
    EXPECT_NE(EstimateSnapshot::fromJson(with(snapshot(), {{"creator", "user-2"}})).contentHash(), s.contentHash());
}
