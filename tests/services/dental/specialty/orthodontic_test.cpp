// Orthodontic events: the payload codec's accepted and refused payloads with their codes, the
// event time rule the specialty events share, and the specialty admission of records.

#include "services/dental/dental_resource_envelopes.h"

#include "services/dental/dental_clinical_resource_readers.h"
#include "services/dental/specialty/orthodontic_admission.h"
#include "services/dental/specialty/orthodontic_codec.h"

#include <gtest/gtest.h>

using namespace dental_envelopes;

namespace {

// A lowercase UUID whose fourth group starts with 8. The table below breaks it in two ways: the
// same digits in capitals, and the fourth group turned from 8c2d into 7c2d. Both must give
// orthodontic_id_invalid, so the identifier's case and its variant digit both count.
const char* kCase = "3f2b8c1e-9d4a-4b7e-8c2d-1a2b3c4d5e6f";

// The smallest payload the codec accepts: identifier, type and time. Rows are built by altering
// it, so it must stay acceptable itself; a rule broken here would answer first and hide the rule a
// row is about.
JsonObject bonded()
{
    return JsonObject{{"case_id", kCase}, {"type", "bonded"}, {"occurred_at", "2024-05-01T09:30:00.000Z"}};
}

// The object is taken by value, so the caller's base stays as it was and can serve many rows. A
// value equal to absent() removes the key, while JsonValue() inserts an explicit null; the two are
// different inputs to a codec. Members are applied in order, so a later one for the same key wins.
JsonObject change(JsonObject o, std::initializer_list<JsonObject::Member> members)
{
    for (const auto& [k, v] : members) {
        if (v == absent())
            o.remove(k);
        else
            o.insert(k, v);
    }
    return o;
}

// Folds the result into one string so that accepted and refused payloads can share a table column.
// The code is read only after accepted() has answered false, because an accepted result has none
// to give.
std::string codeOf(const JsonValue& payload)
{
    const OrthodonticPayloadResult r = OrthodonticCodec::decode(payload);
    return r.accepted() ? "accepted" : r.code->toStdString();
}

// Cycles through 11 to 18, which are valid FDI numbers, so a list can fail only by its length.
// With n = 33 the last element is 11 + 32 % 8 = 11 again, a repeat the codec permits, which leaves
// the count as the one reason for refusal.
JsonArray teethOf(int n)
{
    JsonArray list;
    for (int i = 0; i < n; ++i)
        list.append(11 + i % 8);
    return list;
}

// The patient goes into both the scope id and patient_id, so the two agree. A row passing "p1001"
// is therefore refused for the form of the number and not for a mismatch between the fields.
JsonObject orthodonticRecord(JsonObject payload, const char* patient = "P1001")
{
    return with(envelope("dental.orthodontic", "dental.orthodontic_event.v1", "recorded", "patient",
                         QString::fromLatin1(patient), "ortho-1", std::move(payload)),
                {{"patient_id", patient}});
}

} // namespace

// One code comes back per payload, so a row that breaks two rules also fixes their order: a bad
// case_id together with the unknown key colour must answer orthodontic_field_unknown. Moving
// checks around in the codec can fail such rows even when each rule is still kept.
TEST(Orthodontic, PayloadRules)
{
    // A second base is needed because an appliance is required on a plan and refused on other
    // types. Rows about the interval and the vendor reference start from here, or they would stop
    // at the appliance rule.
    const JsonObject plan = change(bonded(), {{"type", "plan"}, {"appliance", "clear_aligner"}});
    // The range includes both ends, so 5 to 5 means one aligner and is accepted. Rows derived from
    // it try the limits: 1 to 120 passes, while 0 to 4, 10 to 9 and 1 to 121 do not. One missing
    // end is an invalid range; both missing is a range that is required.
    const JsonObject issued = change(bonded(), {{"type", "aligners_issued"}, {"aligner_from", 5}, {"aligner_to", 5}});
    // The payload is a JsonValue and not an object because two rows hand over an array and a
    // string. The rows with 11.0 and 4.0 depend on JsonValue keeping a double apart from an
    // integer: the tooth 11 is accepted, the tooth 11.0 is not.
    const struct {
        JsonValue payload;
        const char* expected;
    } cases[] = {
        {bonded(), "accepted"},
        {JsonArray{}, "orthodontic_shape_invalid"},
        {"bonded", "orthodontic_shape_invalid"},
        // The key set is tested before the identifier.
        {change(bonded(), {{"case_id", "nope"}, {"colour", "red"}}), "orthodontic_field_unknown"},
        {change(bonded(), {{"case_id", absent()}}), "orthodontic_id_invalid"},
        {change(bonded(), {{"case_id", "3F2B8C1E-9D4A-4B7E-8C2D-1A2B3C4D5E6F"}}), "orthodontic_id_invalid"},
        {change(bonded(), {{"case_id", "3f2b8c1e-9d4a-4b7e-7c2d-1a2b3c4d5e6f"}}), "orthodontic_id_invalid"},
        {change(bonded(), {{"type", "Bonded"}}), "orthodontic_type_invalid"},
        {change(bonded(), {{"type", absent()}}), "orthodontic_type_invalid"},
        {change(bonded(), {{"occurred_at", "2024-05-01T09:30:00Z"}}), "orthodontic_occurred_at_invalid"},
        {change(bonded(), {{"occurred_at", "2024-05-01T09:30:00.000000Z"}}), "orthodontic_occurred_at_invalid"},
        {change(bonded(), {{"occurred_at", "2024-05-01T15:00:00.000+05:30"}}), "orthodontic_occurred_at_invalid"},
        {change(bonded(), {{"occurred_at", "2024-02-30T09:30:00.000Z"}}), "orthodontic_occurred_at_invalid"},
        {change(bonded(), {{"occurred_at", "2024-05-01T09:30:00.000250Z"}}), "accepted"},
        {change(bonded(), {{"occurred_at", absent()}}), "orthodontic_occurred_at_invalid"},
        // Teeth: at most 32 FDI numbers, duplicates kept.
        {change(bonded(), {{"teeth", JsonArray{11, 11}}}), "accepted"},
        {change(bonded(), {{"teeth", teethOf(32)}}), "accepted"},
        {change(bonded(), {{"teeth", teethOf(33)}}), "orthodontic_teeth_invalid"},
        {change(bonded(), {{"teeth", JsonArray{19}}}), "orthodontic_teeth_invalid"},
        {change(bonded(), {{"teeth", JsonArray{11.0}}}), "orthodontic_teeth_invalid"},
        {change(bonded(), {{"teeth", "11"}}), "orthodontic_teeth_invalid"},
        // Assessment-only values.
        {change(bonded(), {{"type", "assessment"}, {"diagnosis", "Class II"}, {"mixed_dentition", true}}), "accepted"},
        {change(bonded(), {{"diagnosis", "Class II"}}), "orthodontic_assessment_misplaced"},
        {change(bonded(), {{"type", "assessment"}, {"mixed_dentition", "yes"}}), "orthodontic_mixed_invalid"},
        {change(bonded(), {{"type", "assessment"}, {"goals", " crowding"}}), "orthodontic_text_invalid"},
        // Appliance exactly on plans.
        {plan, "accepted"},
        {change(plan, {{"appliance", absent()}}), "orthodontic_appliance_misplaced"},
        {change(bonded(), {{"appliance", "clear_aligner"}}), "orthodontic_appliance_misplaced"},
        {change(plan, {{"appliance", "braces"}}), "orthodontic_appliance_invalid"},
        {change(plan, {{"review_interval_weeks", 52}, {"vendor_reference", "INV-1"}}), "accepted"},
        {change(plan, {{"review_interval_weeks", 53}}), "orthodontic_interval_invalid"},
        {change(plan, {{"review_interval_weeks", 4.0}}), "orthodontic_interval_invalid"},
        {change(bonded(), {{"review_interval_weeks", 4}}), "orthodontic_interval_misplaced"},
        {change(bonded(), {{"vendor_reference", "INV-1"}}), "orthodontic_vendor_misplaced"},
        // Auxiliaries exactly on auxiliary events.
        {change(bonded(), {{"type", "auxiliary"}, {"auxiliary", "elastics"}}), "accepted"},
        {change(bonded(), {{"type", "auxiliary"}}), "orthodontic_auxiliary_misplaced"},
        {change(bonded(), {{"type", "auxiliary"}, {"auxiliary", "rubber"}}), "orthodontic_auxiliary_invalid"},
        {change(bonded(), {{"auxiliary", "elastics"}}), "orthodontic_auxiliary_misplaced"},
        // Aligner ranges.
        {issued, "accepted"},
        {change(issued, {{"type", "aligners_returned"}, {"aligner_from", 1}, {"aligner_to", 120}}), "accepted"},
        {change(issued, {{"aligner_from", 0}, {"aligner_to", 4}}), "orthodontic_aligner_range_invalid"},
        {change(issued, {{"aligner_from", 10}, {"aligner_to", 9}}), "orthodontic_aligner_range_invalid"},
        {change(issued, {{"aligner_from", 1}, {"aligner_to", 121}}), "orthodontic_aligner_range_invalid"},
        {change(issued, {{"aligner_to", absent()}}), "orthodontic_aligner_range_invalid"},
        {change(issued, {{"aligner_from", absent()}, {"aligner_to", absent()}}), "orthodontic_aligner_range_required"},
        {change(bonded(), {{"aligner_from", 1}, {"aligner_to", 2}}), "orthodontic_aligner_misplaced"},
        // Retention exactly on retention_fitted.
        {change(bonded(), {{"type", "retention_fitted"}, {"retention", "none"}}), "accepted"},
        {change(bonded(), {{"type", "retention_fitted"}}), "orthodontic_retention_misplaced"},
        {change(bonded(), {{"type", "retention_fitted"}, {"retention", "wire"}}), "orthodontic_retention_invalid"},
        {change(bonded(), {{"retention", "hawley"}}), "orthodontic_retention_misplaced"},
        // Links pass their own codes on.
        {change(bonded(), {{"links", JsonArray{JsonObject{{"type", "bill"}, {"resource_id", "b-1"}},
                                                JsonObject{{"type", "bill"}, {"resource_id", "b-1"}}}}}),
         "links_duplicate"},
        {change(bonded(), {{"links", JsonValue()}}), "accepted"},
        // Notes: null is not given; otherwise the text rule.
        {change(bonded(), {{"note", JsonValue()}}), "accepted"},
        {change(bonded(), {{"note", QString(256, u'n')}, {"audited_reason", "late entry"}}), "accepted"},
        {change(bonded(), {{"note", "note "}}), "orthodontic_text_invalid"},
        {change(bonded(), {{"note", ""}}), "orthodontic_text_invalid"},
        {change(bonded(), {{"note", QString(257, u'n')}}), "orthodontic_text_invalid"},
        {change(bonded(), {{"audited_reason", "line\nbreak"}}), "orthodontic_text_invalid"},
        {change(bonded(), {{"note", 3}}), "orthodontic_text_invalid"},
    };
    // EXPECT keeps going after a mismatch, so one run reports all differing rows. The type name in
    // the message helps to tell rows apart that expect the same code, such as the array and the
    // string refused for their shape.
    for (const auto& c : cases)
        EXPECT_EQ(codeOf(c.payload), c.expected) << c.expected << " " << JsonValue(c.payload).typeName();
}

TEST(Orthodontic, AcceptedPayloadIsTyped)
{
    // The teeth are given as 21, 11 on purpose: the typed list must keep the order of the payload,
    // and a codec that sorted them would fail below.
    const OrthodonticPayloadResult r = OrthodonticCodec::decode(change(
        bonded(), {{"type", "aligners_issued"}, {"aligner_from", 3}, {"aligner_to", 8}, {"teeth", JsonArray{21, 11}},
                   {"links", JsonArray{JsonObject{{"type", "appointment"}, {"resource_id", "appt-9"}}}}}));
    // Must be an ASSERT, since the following lines dereference the payload. The streamed code is
    // evaluated only when the assertion fails, which is when a code exists to print.
    ASSERT_TRUE(r.accepted()) << r.code->toStdString();
    EXPECT_EQ(r.payload->caseId, QString::fromLatin1(kCase));
    EXPECT_EQ(r.payload->type, OrthodonticEventType::alignersIssued);
    EXPECT_EQ(r.payload->occurredAt.toIsoString(), u"2024-05-01T09:30:00.000Z");
    EXPECT_EQ(r.payload->teeth, (QList<int>{21, 11}));
    EXPECT_EQ(r.payload->alignerFrom, 3);
    EXPECT_EQ(r.payload->alignerTo, 8);
    // A note that was not given is an empty optional and not an empty string; the codec refuses an
    // empty note, so the two never need telling apart by their text.
    EXPECT_FALSE(r.payload->note.has_value());
    ASSERT_EQ(r.payload->links.size(), 1);
    EXPECT_EQ(r.payload->links.first().type, SpecialtyLinkType::appointment);
    // Tokens are written in snake case and enumerators in camel case, and parsing is exact: the
    // capital in "Fixed_lingual" is enough to yield no value.
    EXPECT_EQ(specialtyTryParse<OrthodonticEventType>(QStringView(u"retention_review")), OrthodonticEventType::retentionReview);
    EXPECT_FALSE(specialtyTryParse<ApplianceSystem>(QStringView(u"Fixed_lingual")).has_value());
    EXPECT_EQ(specialtyToken(ApplianceSystem::fixedLabialMetal), u"fixed_labial_metal");
}

TEST(SpecialtyEventInstant, OnlyTheStandardRenderingIsRead)
{
    // An instant has one accepted spelling. The fraction takes three digits, or six when the
    // microseconds need them: .000 and .000250 are read, .000000 and .00 are not. Likewise the
    // year takes a sign and six digits only when four do not suffice, so +010000 is read and
    // +002024 is not. The date must exist too: 29 February passes in 2024 and fails in 2023.
    const struct {
        const char* text;
        bool read;
    } cases[] = {
        {"2024-05-01T09:30:00.000Z", true},
        {"2024-05-01T09:30:00.001Z", true},
        {"2024-05-01T09:30:00.000250Z", true},
        {"0001-01-01T00:00:00.000Z", true},
        {"9999-12-31T23:59:59.999Z", true},
        {"+010000-01-01T00:00:00.000Z", true},
        {"+275760-09-13T00:00:00.000Z", true},
        {"+999999-12-31T23:59:59.999Z", false},
        {"-999999-01-01T00:00:00.000Z", false},
        {"-0001-01-01T00:00:00.000Z", true},
        {"2024-02-29T00:00:00.000Z", true},
        {"2023-02-29T00:00:00.000Z", false},
        {"+002024-05-01T09:30:00.000Z", false},
        {"-000001-01-01T00:00:00.000Z", false},
        {"2024-05-01T09:30:00.000000Z", false},
        {"2024-05-01T09:30:00.00Z", false},
        {"2024-05-01T09:30:00Z", false},
        {"2024-05-01 09:30:00.000Z", false},
        {"2024-05-01T24:00:00.000Z", false},
        {"2024-05-01T09:60:00.000Z", false},
        {"2024-05-01T09:30:00.000z", false},
        {"2024-05-01T09:30:00.000+00:00", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const std::optional<Instant> read = SpecialtyValue::parseEventInstant(QString::fromLatin1(c.text));
        EXPECT_EQ(read.has_value(), c.read) << c.text;
        // Testing read first keeps the dereference away from refused rows. The leading '2' limits
        // the comparison of renderings to the rows of the year 2024; rows starting with 0, 9 or a
        // sign are checked only for being read or refused.
        if (read && QString::fromLatin1(c.text).startsWith(u'2'))
            EXPECT_EQ(read->toIsoString(), QString::fromLatin1(c.text)) << c.text;
    }
}

TEST(Orthodontic, AdmissionOfRecords)
{
    // The validators return an optional code, empty when they have no objection, and the helper's
    // "admitted" stands for that empty answer. It therefore also appears for records a check
    // passes over, not only for those it examined.
    const auto admit = [](const JsonObject& doc) { return answer(&OrthodonticAdmission::validateDecoded, doc).toStdString(); };
    EXPECT_EQ(admit(orthodonticRecord(bonded())), "admitted");
    // The envelope is in order here, so the answer comes from the payload codec: the admission
    // hands its code on unchanged.
    EXPECT_EQ(admit(orthodonticRecord(change(bonded(), {{"type", "plan"}}))), "orthodontic_appliance_misplaced");
    // Scope: the patient's own canonical chart number.
    EXPECT_EQ(admit(orthodonticRecord(bonded(), "p1001")), "orthodontic_patient_scope_invalid");
    // The envelope codec already refuses a scope id other than the patient id; the admission
    // does so too for an envelope it is handed directly.
    ClinicalResourceEnvelope other = decode(orthodonticRecord(bonded())).envelope();
    // Only the scope is altered, after decoding, so the patient id remains P1001 while the scope
    // names P1002.
    other.scope.id = QStringLiteral("P1002");
    EXPECT_EQ(OrthodonticAdmission::validateEnvelope(other), u"orthodontic_patient_scope_invalid");
    EXPECT_EQ(admit(with(orthodonticRecord(bonded()), {{"scope_type", "clinic"}, {"scope_id", kTenant}})),
              "orthodontic_patient_scope_invalid");
    // Tombstones: empty payload, no codec.
    const JsonObject tombstone = with(orthodonticRecord({}), {{"deleted_at", kStamp}});
    // An empty payload would fail the codec for its missing identifier, so being admitted shows
    // that a deleted record takes another path. With a note left in the payload the answer is the
    // tombstone's own code, again not the codec's.
    EXPECT_EQ(admit(tombstone), "admitted");
    EXPECT_EQ(admit(with(orthodonticRecord(JsonObject{{"note", "x"}}), {{"deleted_at", kStamp}})),
              "orthodontic_tombstone_invalid");
    // Claimed by schema name alone: the module id is not looked at.
    EXPECT_EQ(kindOf(with(orthodonticRecord(bonded()), {{"module_id", "dental.lab"}})), "unsupported");
    // The screening admission differs: it answers screening_schema_unavailable for an envelope
    // with a foreign module id. Code shared between the two must not level this out.
    EXPECT_EQ(admit(with(orthodonticRecord(bonded()), {{"module_id", "dental.lab"}})), "admitted");
    // Raw and malformed results are not this check's.
    EXPECT_EQ(admit(with(orthodonticRecord({}), {{"schema_version", 2}})), "admitted");
    EXPECT_FALSE(OrthodonticAdmission::validateDecoded(ClinicalResourceDecodeResult::malformed(QStringLiteral("x"))));

    // The chain asks the orthodontic check last.
    EXPECT_EQ(answer(&DentalClinicalResourceReaders::validateDecoded, orthodonticRecord(change(bonded(), {{"type", "x"}})))
                  .toStdString(),
              "orthodontic_type_invalid");
    // The accepted record matters as much as the refused one above: it shows that no other check
    // in the chain objects to a sound orthodontic event.
    EXPECT_EQ(answer(&DentalClinicalResourceReaders::validateDecoded, orthodonticRecord(bonded())).toStdString(), "admitted");
}
