// Role bundles and their capabilities: the payload rules, equality by content, and where
// bundle records differ from the operations pattern.

#include "services/dental/dental_resource_envelopes.h"

#include "services/dental/operations/dental_role_bundle_admission.h"
#include "services/dental/operations/dental_role_bundle_codec.h"

#include <QHash>
#include <gtest/gtest.h>

using namespace dental_envelopes;

namespace {

// The default list is deliberately not in sorted order. Passing an empty list is valid too, and
// gives a bundle that grants nothing.
JsonObject payload(JsonArray capabilities = {"stock_manage", "admin"}, bool active = true)
{
    return JsonObject{{"id", "front-desk"}, {"display_name", "Front desk"}, {"active", active},
                      {"capabilities", std::move(capabilities)}};
}

// Reduces a decode to one string, so accepted and refused payloads can share a table.
std::string codeOf(const JsonValue& p)
{
    const DentalRoleBundleCodec::Result r = DentalRoleBundleCodec::decode(p);
    return r.accepted() ? "accepted" : r.code.toStdString();
}

// Collects the names in the order the capability list declares them, which is not the sorted order
// a decoded bundle reports.
JsonArray allWireNames()
{
    JsonArray a;
    for (const DentalCapability c : DentalCapabilities::all())
        a.append(DentalCapabilities::wireName(c));
    return a;
}

// The record's own id is bundle-2, which leaves bundle-1 free to serve as the earlier record that
// links point to. An explicitly empty body replaces the default payload and is how tombstones are
// built.
JsonObject record(const char* kind = "configured", JsonObject body = payload())
{
    return envelope("dental.operations", "dental.role_bundle.v1", kind, "clinic", kTenant, "bundle-2", std::move(body));
}

// Runs the full path from JSON document to admission answer, so codes from decoding and codes from
// admission both arrive here.
std::string admit(const JsonObject& doc)
{
    return answer(&DentalRoleBundleAdmission::validateDecoded, doc).toStdString();
}

} // namespace

TEST(DentalRoleBundle, PayloadRules)
{
    // Adding one name to the full set of fourteen passes the limit. It also repeats admin, but the
    // expected code is the one for too many, so the count is checked before duplicates.
    JsonArray fifteen = allWireNames();
    fifteen.append("admin");
    // Overwriting the last entry, index 13, keeps the count at the permitted fourteen, so the
    // repeated name is what gets reported.
    JsonArray repeatedFourteen = allWireNames();
    repeatedFourteen.set(13, "admin");
    // A payload has exactly four members. Five give a code of their own, while three fall under
    // the general invalid-fields code.
    JsonObject five = payload();
    five.insert(QStringLiteral("notes"), "x");
    JsonObject three = payload();
    three.remove(QStringLiteral("active"));
    // Starts from the payload that lacks active and adds a 65-character key, which brings the
    // count back to four. The size code is expected ahead of the missing-field code, so key length
    // is looked at first.
    JsonObject longKey = three;
    longKey.insert(QString(65, u'k'), true);
    // Names must match exactly: a capital, a trailing space or a number is unknown, not corrected.
    // The row with both a bad id and a bad capability expects the id code, which fixes the order
    // of those two checks. An active value of 1 is a type error and is not read as true.
    const std::pair<JsonValue, const char*> cases[] = {
        {payload(), "accepted"},
        {payload({}), "accepted"},
        {payload(allWireNames()), "accepted"},
        {payload(fifteen), "dental_role_bundle_capabilities_too_many"},
        {payload(repeatedFourteen), "dental_role_bundle_capability_duplicate"},
        {payload({"Admin"}), "dental_role_bundle_capability_unknown"},
        {payload({"admin "}), "dental_role_bundle_capability_unknown"},
        {payload({"manageStock"}), "dental_role_bundle_capability_unknown"},
        {payload({1}), "dental_role_bundle_capability_unknown"},
        {five, "dental_role_bundle_fields_too_many"},
        {three, "dental_role_bundle_fields_invalid"},
        {longKey, "dental_role_bundle_field_too_large"},
        {JsonObject{{"id", "a"}, {"display_name", "A"}, {"active", true}, {"roles", JsonArray{}}},
         "dental_role_bundle_fields_invalid"},
        {JsonObject{{"id", "a"}, {"display_name", "A"}, {"active", 1}, {"capabilities", JsonArray{}}},
         "dental_role_bundle_types_invalid"},
        {JsonObject{{"id", "Front"}, {"display_name", "A"}, {"active", true}, {"capabilities", JsonArray{"nope"}}},
         "dental_role_bundle_id_invalid"},
        {JsonObject{{"id", "a"}, {"display_name", "A\nB"}, {"active", true}, {"capabilities", JsonArray{}}},
         "dental_role_bundle_display_name_invalid"},
        {JsonValue(JsonArray{}), "dental_role_bundle_payload_shape_invalid"},
    };
    for (const auto& [p, expected] : cases)
        EXPECT_EQ(codeOf(p), expected) << SyncCanonicalJson::encode(p).left(160).toStdString();

    // Two bundles with the same capabilities in opposite order. Dereferencing relies on both
    // payloads being accepted.
    const DentalRoleBundle a = *DentalRoleBundleCodec::decode(payload({"stock_manage", "admin"})).bundle;
    const DentalRoleBundle b = *DentalRoleBundleCodec::decode(payload({"admin", "stock_manage"})).bundle;
    // Written output is sorted whatever the input order, which is what lets equal bundles produce
    // equal JSON.
    EXPECT_EQ(a.toJson().value(QStringLiteral("capabilities")).toArray(), (JsonArray{"admin", "stock_manage"}));
    EXPECT_EQ(a, b);
    // Equal values must hash alike, or a QHash lookup could miss a bundle that is present.
    EXPECT_EQ(qHash(a), qHash(b));
    // Same id, name and active flag, but one capability fewer, so capabilities do take part in
    // equality.
    EXPECT_FALSE(a == *DentalRoleBundleCodec::decode(payload({"admin"})).bundle);
    // Wire names sort by code units, not by declaration order.
    EXPECT_EQ(DentalRoleBundleCodec::decode(payload(allWireNames())).bundle->sortedCapabilityWireNames().first(), u"admin");
    EXPECT_EQ(DentalRoleBundleCodec::decode(payload(allWireNames())).bundle->sortedCapabilityWireNames().last(),
              u"tasks_manage");
}

TEST(DentalRoleBundle, AdmissionOfRecords)
{
    // A valid archive event: its payload is inactive, it supersedes the earlier record, and the
    // same id is listed in the references.
    const JsonObject archived = with(record("archived", payload({}, false)),
                                     {{"supersedes_id", "bundle-1"}, {"reference_ids", JsonArray{"bundle-1"}}});
    // The event kind and the active flag have to agree. Configured and corrected records must be
    // active, and an archived one must be inactive. A payload that does not decode reports the
    // codec's own code, as the Admin row shows. With deleted_at set, a payload that still has
    // content is refused.
    const std::pair<JsonObject, const char*> cases[] = {
        {record(), "admitted"},
        {record("configured", payload({}, false)), "dental_role_bundle_inactive_event_invalid"},
        {with(record("corrected", payload({}, false)), {{"correction_of_id", "bundle-1"}, {"reference_ids", JsonArray{"bundle-1"}}}),
         "dental_role_bundle_inactive_event_invalid"},
        {with(record("archived"), {{"supersedes_id", "bundle-1"}, {"reference_ids", JsonArray{"bundle-1"}}}),
         "dental_role_bundle_archive_must_be_inactive"},
        {archived, "admitted"},
        {record("configured", payload({"Admin"})), "dental_role_bundle_capability_unknown"},
        // A tombstone is checked only for its payload: a configured one without links passes.
        {with(record("configured", {}), {{"deleted_at", "2024-05-02T00:00:00.000000Z"}}), "admitted"},
        {with(record(), {{"deleted_at", "2024-05-02T00:00:00.000000Z"}}), "dental_role_bundle_tombstone_payload_invalid"},
        {with(record(), {{"schema_version", 2}}), "dental_role_bundle_schema_unavailable"},
        {with(record(), {{"module_id", "dental.providers"}}), "dental_role_bundle_module_mismatch"},
    };
    // The start of the document is printed, since rows carry no name.
    for (const auto& [doc, expected] : cases)
        EXPECT_EQ(admit(doc), expected) << SyncCanonicalJson::encode(JsonValue(doc)).left(200).toStdString();
}
