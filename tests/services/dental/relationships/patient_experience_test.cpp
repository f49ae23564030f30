// Relationships, guardian authorities and financial guarantors: the family's own timestamp
// form, the directional relationship id, the three payload codecs, the admission of a peer's
// records with their household and financial-account scopes, and the erasure batches.

#include "services/dental/dental_resource_envelopes.h"

#include "runtime/format_error.h"
#include "services/dental/dental_clinical_resource_readers.h"
#include "services/dental/relationships/financial_guarantor_codec.h"
#include "services/dental/relationships/guardian_authority_codec.h"
#include "services/dental/relationships/patient_experience_admission.h"
#include "services/dental/relationships/patient_experience_erasure_planner.h"
#include "services/dental/relationships/patient_experience_value_bounds.h"
#include "services/dental/relationships/patient_relationship_codec.h"

#include <QCryptographicHash>
#include <gtest/gtest.h>

using namespace dental_envelopes;

namespace {

// The source patient stands before the > and the target after it. P-12 is therefore the source,
// and swapping the two gives a different id.
const QString kGuardianId = QStringLiteral("guardian:P-12>P-7");

// Folds a codec's three-way result into one string, so a table can hold every expectation as text.
// The code is read only when the result is neither accepted nor unsupported.
template <typename Decoded>
std::string outcomeOf(const Decoded& d)
{
    if (d.isAccepted())
        return "accepted";
    if (d.isUnsupported())
        return "unsupported";
    return d.code().toStdString();
}

// Wraps the object as the payload of a throwaway document so that withPayload can apply the edits,
// then takes the payload out again. The argument is taken by value, so the caller's base payload
// stays unchanged for the next case.
JsonObject set(JsonObject o, std::initializer_list<JsonObject::Member> members)
{
    return withPayload(JsonObject{{"payload", std::move(o)}}, members).value(QStringLiteral("payload")).toObject();
}

// The relationship id has to agree with the type, source and target beside it. A case that edits
// one of these fields must edit the id as well, unless the mismatch is what it tests.
JsonObject relationshipPayload()
{
    return JsonObject{{"event_id", "rel-1"},           {"relationship_id", kGuardianId}, {"source_patient_id", "P-12"},
                      {"target_patient_id", "P-7"},     {"relationship_type", "guardian"},
                      {"occurred_at", "2024-05-01T10:00:00.000Z"}};
}

// The patient and guardian ids are the source and target of the relationship id, and its type must
// be guardian. The empty ends_at is accepted, as is leaving both dates out.
JsonObject guardianPayload()
{
    return JsonObject{{"authority_id", "auth-1"}, {"patient_id", "P-12"},        {"guardian_patient_id", "P-7"},
                      {"relationship_id", kGuardianId}, {"status", "active"}, {"proof_reference", "Birth certificate"},
                      {"recorded_at", "2024-05-01T10:00:00.000Z"}, {"actor_id", "user-1"},
                      {"starts_at", "2024-05-01T00:00:00.000Z"}, {"ends_at", JsonValue()}};
}

// Carries no dates and no note, since these are optional; cases add them when needed. The recorded
// time has microseconds, so the valid case also covers the six-digit form.
JsonObject guarantorPayload()
{
    return JsonObject{{"fact_id", "fact-1"}, {"patient_id", "P-12"}, {"party_id", "P-7"}, {"role", "guarantor"},
                      {"status", "active"},  {"recorded_at", "2024-05-01T10:00:00.000123Z"}, {"actor_id", "user-1"}};
}

// Returns depth objects inside one another: nested(1) is {"x":1}, and the loop starts at 1 to
// count that innermost one. Placed in a payload field, nested(16) makes 17 levels, because the
// payload itself is the outermost.
JsonObject nested(int depth)
{
    JsonObject inner{{"x", 1}};
    for (int i = 1; i < depth; ++i)
        inner = JsonObject{{"x", inner}};
    return inner;
}

// Three envelope fields repeat payload values: the scope id is the relationship id, the record id
// is the event id and the patient is the source. Admission compares them, so changing a single
// side is refused.
JsonObject relationshipRecord(JsonObject payload = relationshipPayload())
{
    return with(envelope("dental.relationships", "dental.patient_relationship_event.v1", "recorded", "household",
                         kGuardianId, QStringLiteral("rel-1"), std::move(payload)),
                {{"patient_id", "P-12"}});
}

// Uses the relationship id as its household scope, like the relationship record, while its own id
// is the authority id.
JsonObject guardianRecord(JsonObject payload = guardianPayload())
{
    return with(envelope("dental.relationships", "dental.guardian_authority_event.v1", "recorded", "household",
                         kGuardianId, QStringLiteral("auth-1"), std::move(payload)),
                {{"patient_id", "P-12"}});
}

// The financial-account scope id is the fact id. The record's own id, g-1, differs from the fact
// and the record is still admitted, so only the scope is tied to the payload.
JsonObject guarantorRecord(JsonObject payload = guarantorPayload())
{
    return with(envelope("dental.relationships", "dental.financial_guarantor_event.v1", "recorded", "financial_account",
                         QStringLiteral("fact-1"), QStringLiteral("g-1"), std::move(payload)),
                {{"patient_id", "P-12"}});
}

} // namespace

TEST(PatientExperienceValueBounds, TheFamilysTimestampForm)
{
    // Parses and formats again, so an accepted text must come back unchanged. The caller's code
    // "bad" returns as the exception's message when parsing refuses the text.
    const auto read = [](const char* text) {
        try {
            return PatientExperienceValueBounds::formatUtc(
                PatientExperienceValueBounds::parseCanonicalUtc(QString::fromLatin1(text), QStringLiteral("bad")));
        } catch (const FormatError& e) {
            return e.message();
        }
    };
    EXPECT_EQ(read("2024-05-01T10:00:00.000Z"), u"2024-05-01T10:00:00.000Z");
    EXPECT_EQ(read("2024-05-01T10:00:00.000123Z"), u"2024-05-01T10:00:00.000123Z");
    EXPECT_EQ(read("2024-05-01T10:00:00.123Z"), u"2024-05-01T10:00:00.123Z");
    // Each instant has just one accepted spelling: three fraction digits, or six when the
    // microseconds are not a whole millisecond. So .123000 is refused because .123 says the same.
    // The others lack a fraction, use an offset instead of Z, name 30 February or have four
    // digits.
    for (const char* refused : {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.000000Z", "2024-05-01T10:00:00.123000Z",
                                "2024-05-01T10:00:00.000+00:00", "2024-02-30T10:00:00.000Z", "2024-05-01T10:00:00.0001Z"})
        EXPECT_EQ(read(refused), u"bad") << refused;
}

TEST(PatientRelationshipId, DirectionalIds)
{
    using T = PatientRelationshipType;
    // Returns either the id or the refusal code as text, so valid pairs and refused ones can be
    // compared in the same way.
    const auto id = [](const QString& s, const QString& t, T type) {
        try {
            return PatientRelationshipId::directional(s, t, type).text();
        } catch (const FormatError& e) {
            return e.message();
        }
    };
    // The same two patients in the other order give another id, so a relationship cannot be read
    // backwards.
    EXPECT_EQ(id(QStringLiteral("P-12"), QStringLiteral("P-7"), T::guardian), kGuardianId);
    EXPECT_EQ(id(QStringLiteral("P-7"), QStringLiteral("P-12"), T::guardian), u"guardian:P-7>P-12");
    EXPECT_EQ(id(QStringLiteral("P-12"), QStringLiteral("P-7"), T::emergencyContact), u"emergency_contact:P-12>P-7");
    // Patient ids are percent-encoded byte by byte in UTF-8: a space becomes %20 and é becomes the
    // two bytes %C3%A9, while * and the apostrophe stay as they are.
    EXPECT_EQ(id(QStringLiteral("P 12"), QStringLiteral("P-7"), T::payer), u"payer:P%2012>P-7");
    EXPECT_EQ(id(QStringLiteral("P\u00e912*"), QStringLiteral("a'b"), T::payer), u"payer:P%C3%A912*>a'b");
    // The refusals have separate codes: equal ids are a self link, and an untrimmed or empty id is
    // reported for the side it is on.
    EXPECT_EQ(id(QStringLiteral("P-1"), QStringLiteral("P-1"), T::household), u"relationship_self_link");
    EXPECT_EQ(id(QStringLiteral(" P-1"), QStringLiteral("P-2"), T::household), u"relationship_source_id_invalid");
    EXPECT_EQ(id(QStringLiteral("P-1"), QString(), T::household), u"relationship_target_id_invalid");

    // Past 128 code points the id is the digest of type, source and target.
    const QString source(60, u'S'), target(60, u'T');
    // The zero bytes keep the parts apart. Without them the pairs "ab", "c" and "a", "bc" would
    // give the same digest.
    const QByteArray joined = QByteArrayLiteral("household") + '\0' + source.toUtf8() + '\0' + target.toUtf8();
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(joined, QCryptographicHash::Sha256).toHex());
    // The plain form would be 10 characters for "household:", 60 for the source, 1 for the
    // separator and 60 for the target, 131 in all, so the digest form takes over.
    EXPECT_EQ(id(source, target, T::household), QStringLiteral("household:sha256:") + digest);
    // Here the sum is 10 + 59 + 1 + 58 = 128, the longest id that is still written out plainly.
    EXPECT_EQ(id(QString(59, u'S'), QString(58, u'T'), T::household).size(), 128);  // the plain form just fits
}

TEST(PatientExperienceCodecs, AcceptedUnsupportedAndMalformedPayloads)
{
    const JsonObject r = relationshipPayload();
    const QString longSource(60, u'S'), longTarget(60, u'T');
    // This id is 9 + 60 + 1 + 60 = 130 characters long. It is refused as an invalid id and not as
    // a mismatch, even though it names the right type and patients.
    const QString longPlain = QStringLiteral("guardian:") + longSource + u'>' + longTarget;
    // The payload is a JsonValue and not an object, so that a case can also pass an array. This
    // codec takes the event kind as well, which the other two do not.
    struct RelCase {
        const char* what;
        const char* kind;
        JsonValue payload;
        const char* expected;
    };
    // Unsupported means a well-formed payload with an unknown word, or one with an extra key;
    // malformed means a value that breaks a rule. The type "sibling" is unsupported, but a type of
    // 300 code points is malformed. An extra key wins over a bad event id in the same payload.
    const RelCase relationships[] = {
        {"valid", "recorded", r, "accepted"},
        {"microseconds", "corrected", set(r, {{"occurred_at", "2024-05-01T10:00:00.000123Z"}}), "accepted"},
        {"no fraction digits", "recorded", set(r, {{"occurred_at", "2024-05-01T10:00:00Z"}}),
         "relationship_occurred_at_invalid"},
        {"six digits of a whole millisecond", "recorded", set(r, {{"occurred_at", "2024-05-01T10:00:00.000000Z"}}),
         "relationship_occurred_at_invalid"},
        {"self link", "recorded",
         set(r, {{"target_patient_id", "P-12"}, {"relationship_id", "guardian:P-12>P-12"}}), "relationship_self_link"},
        {"id of the other direction", "recorded", set(r, {{"relationship_id", "guardian:P-7>P-12"}}),
         "relationship_directional_id_mismatch"},
        {"plain id for a long pair", "recorded",
         set(r, {{"source_patient_id", longSource}, {"target_patient_id", longTarget}, {"relationship_id", longPlain}}),
         "relationship_id_invalid"},
        {"type sibling", "recorded", set(r, {{"relationship_type", "sibling"}}), "unsupported"},
        {"type of 300 code points", "recorded", set(r, {{"relationship_type", QString(300, u't')}}),
         "relationship_type_invalid"},
        {"an extra key with a bad value elsewhere", "recorded", set(r, {{"comment", "x"}, {"event_id", 5}}), "unsupported"},
        {"an unknown event kind", "archived", r, "unsupported"},
        {"event id as number", "recorded", set(r, {{"event_id", 5}}), "relationship_event_id_invalid"},
        {"event id of 129 code points", "recorded", set(r, {{"event_id", QString(129, u'e')}}),
         "relationship_event_id_invalid"},
        {"nested 17 levels", "recorded", set(r, {{"event_id", nested(16)}}), "relationship_payload_bounds_invalid"},
        {"not a map", "recorded", JsonArray{}, "relationship_payload_invalid"},
    };
    for (const RelCase& c : relationships)
        EXPECT_EQ(outcomeOf(PatientRelationshipCodec::decode(QString::fromLatin1(c.kind), c.payload)), c.expected) << c.what;

    const JsonObject g = guardianPayload();
    const JsonObject f = guarantorPayload();
    // The outcome is worked out while the table is built, because the rows come from two codecs.
    // Each row then needs only a comparison of two strings.
    struct Case {
        const char* what;
        std::string actual;
        const char* expected;
    };
    const auto guardian = [](const JsonValue& p) { return outcomeOf(GuardianAuthorityCodec::decode(p)); };
    const auto guarantor = [](const JsonValue& p) { return outcomeOf(FinancialGuarantorCodec::decode(p)); };
    // A range may start and end at the same instant, but an end one microsecond before the start
    // is refused, so the comparison keeps full precision. A status of "suspended" is unsupported
    // while the number 5 is invalid. A payer may be the patient themself; a guardian may not.
    const Case cases[] = {
        {"guardian", guardian(g), "accepted"},
        {"guardian without optional dates", guardian(set(g, {{"starts_at", absent()}, {"ends_at", absent()}})), "accepted"},
        {"guardian, ends at equal to starts at", guardian(set(g, {{"ends_at", "2024-05-01T00:00:00.000Z"}})), "accepted"},
        {"guardian, ends one microsecond before", guardian(set(g, {{"starts_at", "2024-05-01T00:00:00.000001Z"},
                                                                   {"ends_at", "2024-05-01T00:00:00.000Z"}})),
         "guardian_date_range_invalid"},
        {"guardian id built as household", guardian(set(g, {{"relationship_id", "household:P-12>P-7"}})),
         "guardian_relationship_id_mismatch"},
        {"guardian of themself", guardian(set(g, {{"guardian_patient_id", "P-12"}})), "guardian_authority_self_link"},
        {"status suspended", guardian(set(g, {{"status", "suspended"}})), "unsupported"},
        {"status as number", guardian(set(g, {{"status", 5}})), "guardian_status_invalid"},
        {"guardian, an extra key", guardian(set(g, {{"comment", "x"}})), "unsupported"},
        {"guardian, proof missing", guardian(set(g, {{"proof_reference", absent()}})), "guardian_proof_reference_invalid"},
        {"guardian, recorded at in the six-digit form", guardian(set(g, {{"recorded_at", "2024-05-01T10:00:00.000000Z"}})),
         "guardian_recorded_at_invalid"},
        {"guardian, actor of 129 code points", guardian(set(g, {{"actor_id", QString(129, u'a')}})),
         "guardian_actor_id_invalid"},
        {"guardian nested 17 levels", guardian(set(g, {{"proof_reference", nested(16)}})), "guardian_payload_bounds_invalid"},
        {"guarantor", guarantor(f), "accepted"},
        {"payer for themself", guarantor(set(f, {{"role", "payer"}, {"party_id", "P-12"}})), "accepted"},
        {"guarantor with a note", guarantor(set(f, {{"note", "Employer"}})), "accepted"},
        {"guarantor, role sponsor", guarantor(set(f, {{"role", "sponsor"}})), "unsupported"},
        {"guarantor, status as number", guarantor(set(f, {{"status", 1}})), "financial_status_invalid"},
        {"guarantor, ends before starts", guarantor(set(f, {{"starts_at", "2024-05-02T00:00:00.000Z"},
                                                             {"ends_at", "2024-05-01T00:00:00.000Z"}})),
         "financial_date_range_invalid"},
        {"guarantor, note with a tab", guarantor(set(f, {{"note", "a\tb"}})), "financial_note_invalid"},
        {"guarantor, fact id of 129 code points", guarantor(set(f, {{"fact_id", QString(129, u'f')}})),
         "financial_fact_id_invalid"},
        {"guarantor not a map", guarantor(JsonValue(5)), "financial_payload_invalid"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(PatientExperienceAdmission, PeerRecordsAndTheirScopes)
{
    // A tombstone has an empty payload, so its scope can be checked only by the envelope's own
    // fields. Its deletion time ends in .000000Z, a form that the payload timestamps refuse but
    // the envelope accepts.
    const JsonObject tombstone = with(guardianRecord(JsonObject{}), {{"deleted_at", "2024-05-02T09:30:00.000000Z"}});
    const JsonObject guarantorTombstone =
        with(guarantorRecord(JsonObject{}), {{"deleted_at", "2024-05-02T09:30:00.000000Z"}});
    struct Case {
        const char* what;
        JsonObject doc;
        const char* expected;
    };
    // A payload its codec calls malformed is reported with the codec's own code, as with
    // relationship_directional_id_mismatch. An unsupported payload gets an admission code instead.
    // A scope of the wrong type has one code for a guardian tombstone and another for a live
    // guardian record, so the two paths must stay distinct.
    const Case cases[] = {
        {"relationship", relationshipRecord(), "admitted"},
        {"guardian authority", guardianRecord(), "admitted"},
        {"guarantor", guarantorRecord(), "admitted"},
        {"guardian tombstone", tombstone, "admitted"},
        {"guarantor tombstone", guarantorTombstone, "admitted"},
        {"tombstone with a payload", with(guardianRecord(), {{"deleted_at", "2024-05-02T09:30:00.000000Z"}}),
         "patient_experience_tombstone_payload_invalid"},
        {"guardian tombstone in patient scope", with(tombstone, {{"scope_type", "patient"}, {"scope_id", "P-12"}}),
         "patient_experience_household_scope_invalid"},
        {"guarantor tombstone in household scope", with(guarantorTombstone, {{"scope_type", "household"}}),
         "patient_experience_financial_scope_invalid"},
        {"guardian in financial-account scope", with(guardianRecord(), {{"scope_type", "financial_account"}}),
         "patient_experience_guardian_scope_invalid"},
        {"no patient", with(guardianRecord(), {{"patient_id", JsonValue()}}), "patient_experience_patient_required"},
        {"relationship of another source", with(relationshipRecord(), {{"patient_id", "P-7"}}),
         "patient_experience_relationship_scope_invalid"},
        {"relationship scoped by another relationship", with(relationshipRecord(), {{"scope_id", "guardian:P-7>P-12"}}),
         "patient_experience_relationship_scope_invalid"},
        {"relationship event of another record", with(relationshipRecord(), {{"id", "rel-2"}}),
         "patient_experience_relationship_scope_invalid"},
        {"relationship payload with an extra key", relationshipRecord(set(relationshipPayload(), {{"comment", "x"}})),
         "patient_experience_relationship_payload_unsupported"},
        {"relationship payload refused by its codec",
         relationshipRecord(set(relationshipPayload(), {{"relationship_id", "guardian:P-7>P-12"}})),
         "relationship_directional_id_mismatch"},
        {"guardian with a status this device does not know", guardianRecord(set(guardianPayload(), {{"status", "suspended"}})),
         "patient_experience_guardian_payload_unsupported"},
        {"guarantor whose fact is not the scope", guarantorRecord(set(guarantorPayload(), {{"fact_id", "fact-2"}})),
         "patient_experience_financial_scope_invalid"},
        {"guarantor payload with a role this device does not know",
         guarantorRecord(set(guarantorPayload(), {{"role", "sponsor"}})), "patient_experience_financial_payload_unsupported"},
        // Records this device cannot type, and records of other modules.
        {"raw guardian, kind archived", with(guardianRecord(), {{"event_kind", "archived"}}),
         "patient_experience_event_unsupported"},
        {"raw guardian, version 2, kind corrected", with(guardianRecord(), {{"schema_version", 2}, {"event_kind", "corrected"}}),
         "admitted"},
        {"a reserved schema under another module", with(guardianRecord(), {{"module_id", "dental.kiosk"}}), "admitted"},
    };
    // The check is passed as a function, and answer() turns its result into "admitted" or the
    // refusal code. The same helper serves the full reader chain further down.
    for (const Case& c : cases)
        EXPECT_EQ(answer(&PatientExperienceAdmission::validateDecoded, c.doc).toStdString(), c.expected) << c.what;

    // The codec refuses a scope id of 129 code units already; the check holds on its own.
    ClinicalResourceEnvelope e = decode(relationshipRecord()).envelope();
    // Changes the decoded envelope directly, which is the only way to bring a scope id of this
    // length to the structural check.
    e.scope.id = QString(129, u's');
    EXPECT_EQ(PatientExperienceAdmission::validateStructure(e), u"patient_experience_envelope_invalid");
    // Putting the valid id back on the same envelope and getting no code shows that the length
    // alone caused the refusal.
    e.scope.id = kGuardianId;
    EXPECT_EQ(PatientExperienceAdmission::validateStructure(e), std::nullopt);

    // Alone, the check answers an undecodable envelope with its own code; in the chain the core
    // check answers first.
    const auto malformed = ClinicalResourceDecodeResult::malformed(QStringLiteral("clinical_resource_json_invalid"));
    EXPECT_EQ(PatientExperienceAdmission::validateDecoded(malformed), u"clinical_resource_json_invalid");
    EXPECT_EQ(DentalClinicalResourceReaders::validateDecoded(malformed), u"dental_core_envelope_invalid");
    // This envelope can be decoded, so the chain gets past the core check and returns the family's
    // own code, the same one the check gives when called alone.
    EXPECT_EQ(answer(&DentalClinicalResourceReaders::validateDecoded, with(guardianRecord(), {{"patient_id", JsonValue()}})),
              u"patient_experience_patient_required");
}

TEST(PatientExperienceErasurePlanner, Batches)
{
    // Makes n distinct ids numbered from zero, so the last one is r-(n-1). They have to be
    // distinct, because duplicates are dropped and would change the batch sizes.
    const auto ids = [](int n) {
        QStringList list;
        for (int i = 0; i < n; ++i)
            list << QStringLiteral("r-%1").arg(i);
        return list;
    };
    // Reduces the batches to their sizes, which is enough to check where the list is split.
    const auto sizes = [](const QList<QStringList>& batches) {
        QList<qsizetype> out;
        for (const QStringList& b : batches)
            out << b.size();
        return out;
    };
    // A batch holds at most 129 ids, so 258 fill exactly two, with no empty batch after them. The
    // parentheses around the expected list keep the macro from splitting it at the comma.
    EXPECT_EQ(sizes(PatientExperienceErasurePlanner::chunks(ids(258))), (QList<qsizetype>{129, 129}));
    // One id more opens a third batch that holds only the remainder: 259 - 2 * 129 = 1.
    EXPECT_EQ(sizes(PatientExperienceErasurePlanner::chunks(ids(259))), (QList<qsizetype>{129, 129, 1}));
    EXPECT_TRUE(PatientExperienceErasurePlanner::chunks({}).isEmpty());
    // The repeated "a" is dropped and the first occurrence keeps its place, so an id is not
    // planned for erasure twice.
    EXPECT_EQ(PatientExperienceErasurePlanner::chunks({"a", "b", "a"}), (QList<QStringList>{{"a", "b"}}));
    // Order is kept across batches: the last id given, r-258, is the one alone in the third batch.
    EXPECT_EQ(PatientExperienceErasurePlanner::chunks(ids(259)).at(2), QStringList{"r-258"});
    // The trailing space makes the second id invalid. The whole call throws, so the valid "a"
    // before it does not come back in a partial plan.
    EXPECT_THROW(PatientExperienceErasurePlanner::chunks({"a", "b "}), FormatError);
}
