// The links list of the specialty event payloads: what is read, what is refused and with which
// code, and the guard on outbound lists.

#include "runtime/format_error.h"
#include "services/dental/specialty/specialty_resource_links.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

namespace {

// Not "link": the C library has one.
JsonObject linkObject(const char* type, const JsonValue& id)
{
    // The id is a JsonValue, not a string, so a case can put a number there, as linkObject("bill",
    // 12) does.
    return JsonObject{{"type", type}, {"resource_id", id}};
}

// make receives 0 to n-1, which lets a caller give each link its own id. The 32-link case gets
// bill-0 to bill-31 and so never trips the duplicate check.
JsonArray manyLinks(int n, const std::function<JsonValue(int)>& make)
{
    JsonArray list;
    for (int i = 0; i < n; ++i)
        list.append(make(i));
    return list;
}

// Folds both outcomes into one string, such as "accepted:2" or "links_duplicate". The code is
// dereferenced only when the result is not accepted, so a refused result must carry one.
std::string codeOf(const JsonValue& value)
{
    const SpecialtyLinksResult r = SpecialtyResourceLinks::decode(value);
    return r.accepted() ? "accepted:" + std::to_string(r.links.size()) : r.code->toStdString();
}

} // namespace

TEST(SpecialtyResourceLinks, AcceptedAndRefusedLists)
{
    // After 127 x's this makes 128 code points but 129 UTF-16 units. That id is accepted while 129
    // x's are refused, so a limit counted with QString::size() would fail here.
    const QString emoji = QString::fromUtf8("\xF0\x9F\xA6\xB7");  // one code point, two UTF-16 units
    // A default JsonValue reads as an empty list, but an empty object does not. An extra key or a
    // wrong key name is a shape error, and type tokens must match in case and underscore.
    // Duplicates are judged on type and id together: b-1 may appear once as a bill and once as an
    // appointment.
    const struct {
        JsonValue value;
        const char* expected;
    } cases[] = {
        {JsonValue(), "accepted:0"},
        {JsonArray{}, "accepted:0"},
        {manyLinks(32, [](int i) { return linkObject("bill", QStringLiteral("bill-%1").arg(i)); }), "accepted:32"},
        // The count is checked before any element, however malformed.
        {manyLinks(33, [](int) { return JsonValue(7); }), "links_over_limit"},
        {JsonObject{}, "links_shape_invalid"},
        {"bill", "links_shape_invalid"},
        {JsonArray{JsonValue(1)}, "links_shape_invalid"},
        {JsonArray{JsonObject{{"type", "bill"}, {"resource_id", "b-1"}, {"note", "x"}}}, "links_shape_invalid"},
        {JsonArray{JsonObject{{"type", "bill"}, {"id", "b-1"}}}, "links_shape_invalid"},
        {JsonArray{linkObject("bill", 12)}, "links_shape_invalid"},
        {JsonArray{JsonObject{{"type", 3}, {"resource_id", "b-1"}}}, "links_shape_invalid"},
        {JsonArray{linkObject("Plan_Item", "p-1")}, "link_type_unknown"},
        {JsonArray{linkObject("plan-item", "p-1")}, "link_type_unknown"},
        {JsonArray{linkObject("bill", " b-1")}, "link_id_invalid"},
        {JsonArray{linkObject("bill", "")}, "link_id_invalid"},
        {JsonArray{linkObject("bill", "b\t1")}, "link_id_invalid"},
        {JsonArray{linkObject("bill", "b\x7f")}, "link_id_invalid"},
        {JsonArray{linkObject("bill", QString(129, u'x'))}, "link_id_invalid"},
        {JsonArray{linkObject("bill", QString(127, u'x') + emoji)}, "accepted:1"},
        {JsonArray{linkObject("bill", "b-1"), linkObject("bill", "b-1")}, "links_duplicate"},
        {JsonArray{linkObject("bill", "b-1"), linkObject("appointment", "b-1")}, "accepted:2"},
        // The first failure in list order decides.
        {JsonArray{linkObject("bill", "b-1"), linkObject("bill", "b-1"), linkObject("nothing", "x")}, "links_duplicate"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codeOf(c.value), c.expected) << c.expected;
}

TEST(SpecialtyResourceLinks, EveryTypeIsReadInInputOrder)
{
    // The index checks below depend on this order: 1 is plan_item, 10 is stock_movement, 11 is
    // lab_case.
    const char* tokens[] = {"recall",  "plan_item", "procedure_event", "image_instance", "encounter_note", "consent",
                            "appointment", "bill",  "task",            "provider",       "stock_movement", "lab_case"};
    // The links share the id r-1 and still pass, because their types differ.
    JsonArray list;
    for (const char* token : tokens)
        list.append(linkObject(token, "r-1"));
    const SpecialtyLinksResult r = SpecialtyResourceLinks::decode(list);
    ASSERT_TRUE(r.accepted()) << r.code->toStdString();
    // Stops the test here on a short list, before the indexed reads below could run past its end.
    ASSERT_EQ(r.links.size(), 12);
    EXPECT_EQ(r.links.first().type, SpecialtyLinkType::recall);
    EXPECT_EQ(r.links.at(1).type, SpecialtyLinkType::planItem);
    EXPECT_EQ(r.links.at(10).type, SpecialtyLinkType::stockMovement);
    EXPECT_EQ(r.links.last().type, SpecialtyLinkType::labCase);
    // Covers the types not compared by enum value above; the first identity is "recall|r-1".
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(r.links.at(i).identity(), QString::fromLatin1(tokens[i]) + QStringLiteral("|r-1"));
}

TEST(SpecialtyResourceLinks, OutboundGuardAndIdentifierRule)
{
    QList<SpecialtyResourceLink> links;
    for (int i = 0; i < 32; ++i)
        links << SpecialtyResourceLink{SpecialtyLinkType::task, QStringLiteral("t-%1").arg(i)};
    // The full 32 links pass, and clearing the returned list must leave the caller's list alone.
    QList<SpecialtyResourceLink> copy = SpecialtyResourceLinks::validateOutbound(links);
    EXPECT_EQ(copy, links);
    copy.clear();
    EXPECT_EQ(links.size(), 32);
    // t-32 repeats none of t-0 to t-31, so only the count can cause the refusal.
    links << SpecialtyResourceLink{SpecialtyLinkType::task, QStringLiteral("t-32")};
    EXPECT_EQ(thrownMessage<FormatError>([&] { SpecialtyResourceLinks::validateOutbound(links); }), u"links_over_limit");

    // A valid id comes back unchanged; one with a trailing space throws instead of being trimmed.
    EXPECT_EQ(SpecialtyResourceLink::validatedId(QStringLiteral("P-0001")), u"P-0001");
    EXPECT_EQ(thrownMessage<FormatError>([] { SpecialtyResourceLink::validatedId(QStringLiteral("x ")); }),
              u"specialty_link_id_invalid");
}
