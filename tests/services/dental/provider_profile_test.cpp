// Provider profiles: the payload (eleven keys, the text rules, the signature reference), how
// profile records meet the operations pattern, and the write request a signature filing carries.

#include "services/dental/dental_resource_envelopes.h"

#include "runtime/format_error.h"
#include "services/dental/provider_profile_admission.h"
#include "services/dental/provider_profile_codec.h"
#include "services/dental/provider_profile_resource_payload.h"
#include "services/dental/provider_profile_write_request.h"
#include "services/media/provider_signature_path.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

using namespace dental_envelopes;

namespace {

// A fixed digest makes managed() repeatable: two managed paths in these tests differ only by their
// provider.
const QString kDigest = QString(64, u'a');

// All eleven keys are present and valid, and the tables below alter this one object. The id
// matters beyond its own rule, because a managed signature path is checked against it. The notes
// hold a line feed and a tab, which notes may contain while a line feed in the contact is refused.
JsonObject payload()
{
    return JsonObject{{"id", "dr-a"},
                      {"display_name", "Dr. Asha Rao"},
                      {"registration_number", "KMC-12345"},
                      {"registration_authority", "Karnataka Medical Council"},
                      {"specialty", "Endodontics"},
                      {"signature_media_reference", "signatures/dr-a.png"},
                      {"active", true},
                      {"default_duration_minutes", 30},
                      {"default_fee_paise", 50000},
                      {"contact", "+91 98450 00000"},
                      {"notes", "Mornings only.\n\tNo implants."}};
}

// Works on its own copy, so the caller's object stays as it was. An existing key gets the new
// value and an unknown key is added. A JsonValue() sets the member to null and does not remove it;
// use without() for a missing key.
JsonObject change(JsonObject o, std::initializer_list<JsonObject::Member> members)
{
    for (const auto& [k, v] : members)
        o.insert(k, v);
    return o;
}

// Dropping a key is not the same as setting it to null: the payload without notes is refused, the
// payload with null notes is accepted.
JsonObject without(JsonObject o, const char* key)
{
    o.remove(QLatin1String(key));
    return o;
}

// decode() reports a refusal in its result instead of throwing, so one text can stand for both
// outcomes in the tables.
std::string codeOf(const JsonValue& p)
{
    const ProviderProfileCodec::Result r = ProviderProfileCodec::decode(p);
    return r.accepted() ? "accepted" : r.code.toStdString();
}

// The result of build() is dereferenced without a check, so pass only provider ids that it
// accepts, such as dr-a and dr-b.
QString managed(const char* provider)
{
    return *ProviderSignaturePath::build(QString::fromLatin1(provider), u"CLINIC7", kDigest, u"png");
}

// Profiles are filed under the clinic's scope, not under the provider they describe. The resource
// id is prof-2, so links to prof-1 in the tables point to another record.
JsonObject record(const char* kind = "configured", JsonObject body = payload())
{
    return envelope("dental.providers", "dental.provider_profile.v1", kind, "clinic", kTenant, "prof-2", std::move(body));
}

// Gives "admitted", the family's refusal code, or a text starting with "malformed:" when the
// envelope itself was refused.
std::string admit(const JsonObject& doc)
{
    return answer(&ProviderProfileAdmission::validateDecoded, doc).toStdString();
}

// A registration number is set by default because a write request for an active profile is refused
// without one. It comes without an authority, which is allowed; only an authority without a number
// is refused.
ProviderProfile profile(bool active = true, std::optional<QString> registration = QStringLiteral("KMC-1"))
{
    return ProviderProfile(active, QStringLiteral("Dr. Asha Rao"), QStringLiteral("dr-a"), std::move(registration));
}

} // namespace

TEST(ProviderProfile, PayloadRules)
{
    // Two rows separate the key checks: without notes there are ten keys, giving fields_invalid;
    // with notes swapped for note there are eleven again, but one is unknown, giving
    // field_invalid. A wrong type in active, the fee or the display name gives types_invalid,
    // while specialty 7 gets the specialty's own code. Clearing only the registration number
    // leaves its authority alone, so the code names the authority. Limits come in pairs where
    // possible, such as 1440 minutes accepted and 1441 refused.
    const std::pair<JsonValue, const char*> cases[] = {
        {payload(), "accepted"},
        {JsonArray{payload()}, "dental_provider_profile_payload_shape_invalid"},
        {without(payload(), "notes"), "dental_provider_profile_fields_invalid"},
        {change(payload(), {{"notes", JsonValue()}}), "accepted"},
        {change(without(payload(), "notes"), {{"note", JsonValue()}}), "dental_provider_profile_field_invalid"},
        {change(payload(), {{"active", "yes"}}), "dental_provider_profile_types_invalid"},
        {change(payload(), {{"default_fee_paise", 1.5}}), "dental_provider_profile_types_invalid"},
        {change(payload(), {{"display_name", JsonValue()}}), "dental_provider_profile_types_invalid"},
        {change(payload(), {{"id", "Dr-A"}}), "dental_provider_profile_id_invalid"},
        {change(payload(), {{"id", QString(65, u'a')}}), "dental_provider_profile_id_invalid"},
        // All optional texts null, registration included: a valid payload.
        {change(payload(), {{"registration_number", JsonValue()}, {"registration_authority", JsonValue()},
                            {"specialty", JsonValue()}, {"signature_media_reference", JsonValue()},
                            {"contact", JsonValue()}, {"notes", JsonValue()}}),
         "accepted"},
        {change(payload(), {{"registration_number", JsonValue()}}), "dental_provider_profile_registration_authority_invalid"},
        {change(payload(), {{"registration_number", QString(81, u'1')}}), "dental_provider_profile_registration_number_invalid"},
        {change(payload(), {{"registration_number", QString(80, u'1')}}), "accepted"},
        {change(payload(), {{"registration_authority", QString(81, u'k')}}),
         "dental_provider_profile_registration_authority_invalid"},
        {change(payload(), {{"display_name", QString(120, u'n')}}), "accepted"},
        {change(payload(), {{"display_name", QString(121, u'n')}}), "dental_provider_profile_display_name_invalid"},
        // 60 three-byte characters: 180 UTF-8 bytes, over the limit in bytes.
        {change(payload(), {{"display_name", QString(60, QChar(0x0930))}}), "dental_provider_profile_display_name_invalid"},
        {change(payload(), {{"display_name", " Dr. Rao"}}), "dental_provider_profile_display_name_invalid"},
        {change(payload(), {{"display_name", ""}}), "dental_provider_profile_display_name_invalid"},
        {change(payload(), {{"specialty", "Endo\x7f"}}), "dental_provider_profile_specialty_invalid"},
        {change(payload(), {{"specialty", 7}}), "dental_provider_profile_specialty_invalid"},
        {change(payload(), {{"contact", "98450\n00000"}}), "dental_provider_profile_contact_invalid"},
        {change(payload(), {{"notes", "Line one\r\nline\ttwo"}}), "accepted"},
        {change(payload(), {{"notes", "Bell\x07"}}), "dental_provider_profile_notes_invalid"},
        {change(payload(), {{"notes", QString(1025, u'n')}}), "dental_provider_profile_notes_invalid"},
        {change(payload(), {{"default_duration_minutes", 0}}), "dental_provider_profile_duration_invalid"},
        {change(payload(), {{"default_duration_minutes", 1}}), "accepted"},
        {change(payload(), {{"default_duration_minutes", 1440}}), "accepted"},
        {change(payload(), {{"default_duration_minutes", 1441}}), "dental_provider_profile_duration_invalid"},
        {change(payload(), {{"default_fee_paise", -1}}), "dental_provider_profile_fee_invalid"},
        {change(payload(), {{"default_fee_paise", 9'007'199'254'740'991LL}}), "accepted"},
        {change(payload(), {{"default_fee_paise", 9'007'199'254'740'992LL}}), "dental_provider_profile_fee_invalid"},
        // Order of the checks: the display name before the duration.
        {change(payload(), {{"display_name", ""}, {"default_duration_minutes", 0}}),
         "dental_provider_profile_display_name_invalid"},
    };
    // The rows have no names, so a failure prints the start of the payload, cut to 200 characters
    // because the notes row is over a thousand long.
    for (const auto& [p, expected] : cases)
        EXPECT_EQ(codeOf(p), expected) << SyncCanonicalJson::encode(p).left(200).toStdString();
}

TEST(ProviderProfile, SignatureReferenceRules)
{
    // A well-formed managed path, but for dr-b while the payload's id is dr-a. The same path built
    // for dr-a is accepted, so the owner is the only reason for the refusal.
    const QString other = managed("dr-b");
    // Forbidden names are matched against whole path segments and without regard to case:
    // "Keys/dr-a.png" is refused, while "signatures/keys.png" passes because its last segment is
    // "keys.png". A provider-signatures segment, in either case and even below another folder,
    // brings in the ownership rule, and naming the file dr-a.png is not enough to satisfy it. The
    // number 42 gets the field's type code, not the code for a badly formed path.
    const std::pair<JsonValue, const char*> cases[] = {
        {"signatures/dr-a.png", "accepted"},
        {managed("dr-a"), "accepted"},
        {"/signatures/dr-a.png", "dental_provider_profile_signature_reference_invalid"},
        {"C:/signatures/dr-a.png", "dental_provider_profile_signature_reference_invalid"},
        {"data:image/png;base64,AAAA", "dental_provider_profile_signature_reference_invalid"},
        {"signatures//dr-a.png", "dental_provider_profile_signature_reference_invalid"},
        {"signatures/../dr-a.png", "dental_provider_profile_signature_reference_invalid"},
        {"signatures/./dr-a.png", "dental_provider_profile_signature_reference_invalid"},
        {"signatures\\dr-a.png", "dental_provider_profile_signature_reference_invalid"},
        {"signatures/dr-a.png/", "dental_provider_profile_signature_reference_invalid"},
        {"", "dental_provider_profile_signature_reference_invalid"},
        {QString(513, u's'), "dental_provider_profile_signature_reference_invalid"},
        {"signatures/dr\ta.png", "dental_provider_profile_signature_reference_invalid"},
        {"Keys/dr-a.png", "dental_provider_profile_secret_material_forbidden"},
        {"clinic/token/dr-a.png", "dental_provider_profile_secret_material_forbidden"},
        {"a/Private_Key/sig.png", "dental_provider_profile_secret_material_forbidden"},
        {"signatures/keys.png", "accepted"},
        {"x/provider-signatures/dr-a.png", "dental_provider_profile_signature_owner_invalid"},
        {"x/Provider-Signatures/dr-a.png", "dental_provider_profile_signature_owner_invalid"},
        {other, "dental_provider_profile_signature_owner_invalid"},
        {42, "dental_provider_profile_signature_media_reference_invalid"},
    };
    // Each reference goes into an otherwise valid payload with id dr-a, so the code can only come
    // from the reference.
    for (const auto& [reference, expected] : cases)
        EXPECT_EQ(codeOf(change(payload(), {{"signature_media_reference", reference}})), expected)
            << SyncCanonicalJson::encode(reference).toStdString();
}

// The canonical map holds the eleven keys with nulls; values equal through it, and a decoded
// profile written back decodes to the same value.
TEST(ProviderProfile, CanonicalFormAndDefaults)
{
    // Only the three required values are given, so the text below also fixes the defaults: 30
    // minutes, a fee of 0 and null for the optional texts.
    const ProviderProfile minimal(true, QStringLiteral("Dr. Rao"), QStringLiteral("dr-a"));
    // The comparison is on exact text, so key order counts too: the keys are in alphabetical
    // order. Nulls must be written out, since a payload that lacks one of the keys would not
    // decode again.
    EXPECT_EQ(minimal.canonicalJson(),
              QStringLiteral("{\"active\":true,\"contact\":null,\"default_duration_minutes\":30,\"default_fee_paise\":0,"
                             "\"display_name\":\"Dr. Rao\",\"id\":\"dr-a\",\"notes\":null,\"registration_authority\":null,"
                             "\"registration_number\":null,\"signature_media_reference\":null,\"specialty\":null}"));
    const ProviderProfile full = ProviderProfile::fromJson(payload());
    // Both sides go through the canonical encoder, so the different key order in payload() does
    // not matter.
    EXPECT_EQ(SyncCanonicalJson::encode(JsonValue(full.toJson())), SyncCanonicalJson::encode(JsonValue(payload())));
    EXPECT_EQ(ProviderProfile::fromJson(full.toJson()), full);
    // Equal profiles must hash alike, or a QHash or QSet would fail to find a profile that was
    // decoded again.
    EXPECT_EQ(qHash(ProviderProfile::fromJson(full.toJson())), qHash(full));
    // Guards against an equality that holds for any two profiles, which the checks above would not
    // notice.
    EXPECT_FALSE(full == minimal);
    // The constructor enforces the payload rules as well, here by throwing. The empty fourth
    // argument is the registration number and the fifth is the authority, so this is an authority
    // without a number.
    EXPECT_EQ(thrownMessage<FormatError>([] { ProviderProfile(true, QStringLiteral("Dr. Rao"), QStringLiteral("dr-a"), {}, QStringLiteral("KMC")); }),
              QStringLiteral("dental_provider_profile_registration_authority_invalid"));
}

TEST(ProviderProfile, AdmissionOfRecords)
{
    // An archived record needs an inactive profile. With this body the archive rows can test the
    // links alone.
    JsonObject inactive = change(payload(), {{"active", false}});
    // The links depend on the event kind. A configured record has none, a corrected one names
    // prof-1 in both correction_of_id and reference_ids, and an archived one does so with
    // supersedes_id and must also be inactive. The archive rows break one condition at a time:
    // good links with an active profile, then an inactive profile without links. A profile without
    // registration is admitted here, although a write request for the same active profile is
    // refused.
    const std::pair<JsonObject, const char*> cases[] = {
        {record(), "admitted"},
        // The profile's own id is not tied to any envelope field.
        {record("configured", change(payload(), {{"id", "dr-z"}, {"signature_media_reference", JsonValue()}})), "admitted"},
        {record("configured", change(payload(), {{"registration_number", JsonValue()}, {"registration_authority", JsonValue()}})),
         "admitted"},
        {record("configured", without(payload(), "notes")), "dental_provider_profile_fields_invalid"},
        {record("configured", change(payload(), {{"signature_media_reference", "keys/a.png"}})),
         "dental_provider_profile_secret_material_forbidden"},
        // Another clinic's scope is refused by the envelope codec before any family check.
        {with(record(), {{"scope_id", "clinic-other"}}), "malformed:clinical_resource_clinic_scope_invalid"},
        {with(record(), {{"scope_type", "provider"}, {"scope_id", "dr-a"}}), "dental_provider_profile_clinic_scope_invalid"},
        {with(record(), {{"patient_id", "P-1"}}), "dental_provider_profile_patient_link_forbidden"},
        {with(record(), {{"reference_ids", JsonArray{"prof-1"}}}), "dental_provider_profile_initial_links_invalid"},
        {with(record("corrected"), {{"correction_of_id", "prof-1"}, {"reference_ids", JsonArray{"prof-1"}}}), "admitted"},
        {record("corrected"), "dental_provider_profile_correction_links_invalid"},
        {with(record("archived"), {{"supersedes_id", "prof-1"}, {"reference_ids", JsonArray{"prof-1"}}}),
         "dental_provider_profile_archive_must_be_inactive"},
        {with(record("archived", inactive), {{"supersedes_id", "prof-1"}, {"reference_ids", JsonArray{"prof-1"}}}),
         "admitted"},
        {record("archived", inactive), "dental_provider_profile_archive_links_invalid"},
        // 100 two-byte characters are 200 bytes: over this family's bound of 128 bytes.
        {with(record(), {{"actor_device_id", QString(100, QChar(0x00e9))}}), "dental_provider_profile_envelope_invalid"},
        {with(record(), {{"schema_version", 2}}), "dental_provider_profile_schema_unavailable"},
        {with(record(), {{"module_id", "dental.operatories"}}), "dental_provider_profile_module_mismatch"},
        {with(record(), {{"event_kind", "paused"}}), "dental_provider_profile_event_kind_invalid"},
        // A schedule of the same module is not this check's concern.
        {envelope("dental.providers", "dental.provider_schedule.v2", "configured", "provider", "dr-a", "s-1", {}), "admitted"},
    };
    for (const auto& [doc, expected] : cases)
        EXPECT_EQ(admit(doc), expected) << SyncCanonicalJson::encode(JsonValue(doc)).left(200).toStdString();
}

TEST(ProviderProfile, WriteRequestRules)
{
    using Ids = QStringList;
    // Turns the constructor's outcome into a text, so refusals and successes fit one table. Only
    // FormatError is caught; any other exception leaves the lambda and fails the test. The
    // defaults describe a valid resource and tenant, and rows override them only to test the
    // identity rule.
    const auto build = [](std::optional<QString> correction, const char* kind, const ProviderProfile& p, Ids refs,
                          QString resource = QStringLiteral("prof-2"), QString tenant = kTenant) -> std::string {
        try {
            // The object is a temporary and dropped at once: what counts is whether its
            // constructor throws.
            ProviderProfileWriteRequest(std::move(correction), QString::fromLatin1(kind), p, std::move(refs),
                                        std::move(resource), std::move(tenant));
            return "built";
        } catch (const FormatError& e) {
            return e.code().toStdString();
        }
    };
    // Differs from the default resource id prof-2, so a correction of it points to another record.
    // The row that uses prof-2 for both is refused as a correction of itself.
    const QString prior = QStringLiteral("prof-1");
    // Resource ids are measured in characters here: 128 two-byte characters are built although
    // they take 256 bytes, while admission refuses a device id of 100 such characters. Some rows
    // break two rules and so fix the order of the checks. An active archive without links is
    // refused for being active, and a configured request with two references gets
    // reference_ids_invalid before the rule that it may have no links. The requests are built
    // while this array is filled, before the first comparison.
    const std::tuple<std::string, std::string> cases[] = {
        {build({}, "configured", profile(), {}), "built"},
        {build(prior, "corrected", profile(), {prior}), "built"},
        {build({}, "configured", profile(), {}, QStringLiteral(" prof-2")), "dental_provider_profile_request_identity_invalid"},
        {build({}, "configured", profile(), {}, QStringLiteral("prof-2"), QString()),
         "dental_provider_profile_request_identity_invalid"},
        {build({}, "configured", profile(), {}, QString(129, u'r')), "dental_provider_profile_request_identity_invalid"},
        {build({}, "configured", profile(), {}, QString(128, QChar(0x00e9))), "built"},
        {build({}, "filed", profile(), {}), "dental_provider_profile_event_kind_invalid"},
        {build({}, "configured", profile(true, std::nullopt), {}), "dental_provider_profile_registration_required"},
        {build({}, "archived", profile(true), {}), "dental_provider_profile_archive_must_be_inactive"},
        {build({}, "archived", profile(false), {}), "dental_provider_profile_archive_links_invalid"},
        {build(QStringLiteral("prof\n1"), "corrected", profile(), {prior}), "dental_provider_profile_correction_id_invalid"},
        {build({}, "configured", profile(), {prior}), "dental_provider_profile_initial_links_invalid"},
        {build({}, "configured", profile(), {prior, QStringLiteral("prof-0")}), "dental_provider_profile_reference_ids_invalid"},
        {build({}, "configured", profile(), {QString()}), "dental_provider_profile_reference_ids_invalid"},
        {build(prior, "configured", profile(), {}), "dental_provider_profile_initial_links_invalid"},
        {build(prior, "corrected", profile(), {}), "dental_provider_profile_correction_links_invalid"},
        {build({}, "corrected", profile(), {prior}), "dental_provider_profile_correction_links_invalid"},
        {build(QStringLiteral("prof-2"), "corrected", profile(), {QStringLiteral("prof-2")}),
         "dental_provider_profile_correction_links_invalid"},
        {build(prior, "corrected", profile(), {QStringLiteral("prof-0")}), "dental_provider_profile_correction_links_invalid"},
    };
    // A row keeps only the resulting text and not its input, so a failure is identified by its
    // position, counted from 0.
    int row = 0;
    for (const auto& [got, expected] : cases) {
        EXPECT_EQ(got, expected) << "row " << row;
        ++row;
    }

    // Takes the full profile, unlike the rows above, so that the written payload can be compared
    // over all eleven keys.
    const ProviderProfileWriteRequest request(prior, QStringLiteral("corrected"), ProviderProfile::fromJson(payload()),
                                              {prior}, QStringLiteral("prof-2"), kTenant);
    // The payload is the profile alone. The correction, references, resource id and tenant of the
    // request must not appear in it, because extra keys would make the encodings differ.
    EXPECT_EQ(SyncCanonicalJson::encode(JsonValue(ProviderProfileResourcePayload::toPayload(request))),
              SyncCanonicalJson::encode(JsonValue(payload())));
    // The link to the earlier record stays available on the request, outside the payload.
    EXPECT_EQ(request.referenceIds(), QStringList{prior});
}
