/*
 * Drives periodontal exam records through three layers: the codec, which answers decoded,
 * unsupported or a malformed code; the admission chain, which turns that answer into admitted or
 * refused; and the value snapshot, which limits size and shape. The builders below make a valid
 * exam from sites, teeth and envelope, and each case bends one part of it. Unsupported means a
 * well-formed record with content the codec does not know, and admission lets it pass, while
 * malformed content is refused.
 */
#include "services/dental/dental_clinical_resource_readers.h"
#include "services/dental/periodontal/periodontal_canonical_value.h"
#include "services/dental/periodontal/periodontal_exam_codec.h"
#include "services/dental/dental_resource_envelopes.h"
#include "runtime/format_error.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

using namespace dental_envelopes;

namespace {

// Used for the scope, the envelope's patient_id and the payload's patient_id. The codec refuses an
// exam whose payload names another patient.
const QString kPatient = QStringLiteral("P0042");

// A recorded site needs at least one observation, hence the default depth of 3. Passing extra
// replaces that default as a whole, so a case testing plaque has no depth unless it adds one.
// extra may also overwrite state.
JsonObject site(const char* position, JsonObject extra = {{"probing_depth_mm", 3}})
{
    JsonObject s{{"position", position}, {"state", "recorded"}};
    for (const auto& [k, v] : extra)
        s.insert(k, v);
    return s;
}

// An included tooth needs exactly these six positions, each once. They are listed in canonical
// order, the order in which a decoded tooth holds them.
JsonArray sixSites()
{
    return JsonArray{site("mesiobuccal"), site("midbuccal"), site("distobuccal"),
                     site("mesiolingual"), site("midlingual"), site("distolingual")};
}

// A change to absent() removes the key, and any other value is inserted or replaces the default.
// State and sites do not follow each other: a missing tooth must also be given an empty site list,
// or it is refused for its sites.
JsonObject tooth(int fdi, std::initializer_list<JsonObject::Member> changes = {})
{
    JsonObject t{{"tooth_fdi", fdi}, {"state", "included"}, {"sites", sixSites()}};
    for (const auto& [k, v] : changes) {
        if (v == absent())
            t.remove(k);
        else
            t.insert(k, v);
    }
    return t;
}

// Patient scope and the patient_id link are both set, as the codec reads exams in patient scope
// only. The payload has no note, which is therefore optional. One included tooth with six recorded
// sites is enough for a valid exam.
JsonObject exam(JsonArray teeth = JsonArray{tooth(16)})
{
    return with(envelope("dental.periodontal", "dental.periodontal_exam.v1", "finalized", "patient", kPatient, "exam-res-1",
                         JsonObject{{"exam_id", "exam-1"},
                                    {"patient_id", kPatient},
                                    {"observed_at", "2024-05-01T09:00:00.000000Z"},
                                    {"gingival_margin_sign_convention", "apical_positive"},
                                    {"teeth", teeth}}),
                {{"patient_id", kPatient}});
}

// The codec's answer: "decoded", "unsupported" or the malformed code.
QString codecAnswer(const JsonObject& doc, const QString& tenant = kTenant)
{
    const ClinicalResourceDecodeResult decoded = decode(doc);
    // The codec is bound to a tenant when it is built and compares it with the record's own, so
    // passing another tenant here gives a mismatch for an otherwise valid record.
    const PeriodontalExamDecodeResult r = PeriodontalExamCodec(tenant).decodeResource(decoded);
    if (std::holds_alternative<PeriodontalExamDecoded>(r))
        return QStringLiteral("decoded");
    if (std::holds_alternative<PeriodontalExamUnsupported>(r))
        return QStringLiteral("unsupported");
    // The two other outcomes have returned by now. If the result held anything but a malformed
    // code, std::get would throw and fail the test.
    return std::get<PeriodontalExamMalformed>(r).code;
}

// For records that must decode. The expectation only notes a failure and carries on; std::get then
// throws, so no half-filled exam reaches the caller.
PeriodontalExam decodedExam(const JsonObject& doc)
{
    const PeriodontalExamDecodeResult r = PeriodontalExamCodec(kTenant).decodeResource(decode(doc));
    EXPECT_TRUE(std::holds_alternative<PeriodontalExamDecoded>(r));
    return std::get<PeriodontalExamDecoded>(r).exam;
}

// Starts without state or depth, unlike site(), so a case can build a recorded site with no
// observation or an excluded one with no reason.
JsonObject siteWith(const char* position, std::initializer_list<JsonObject::Member> members)
{
    JsonObject s{{"position", position}};
    for (const auto& [k, v] : members)
        s.insert(k, v);
    return s;
}

// Puts the given site in the first place and valid ones in the other five, so the answer depends
// on that site. It should be a mesiobuccal one, unless the position itself is under test, because
// the other five positions are taken.
JsonObject toothWithSite(JsonObject first)
{
    JsonArray sites{first, site("midbuccal"), site("distobuccal"), site("mesiolingual"), site("midlingual"),
                    site("distolingual")};
    return tooth(16, {{"sites", sites}});
}

} // namespace

TEST(PeriodontalExamCodec, PayloadsAcceptedAndRefusedWithTheirCodes)
{
    JsonArray fiveSites = sixSites();
    fiveSites.removeAt(5);
    // The list still has six entries, but mesiobuccal is there twice and distolingual is gone. A
    // count alone would let it through.
    JsonArray twinSites = sixSites();
    twinSites.set(5, site("mesiobuccal"));
    // There are 52 teeth in the canonical order, so i = 52 wraps round to the first one again. The
    // list is thus both too long and has a duplicate, and the expected code shows that the length
    // is judged first.
    JsonArray teeth53;
    for (int i = 0; i < 53; ++i)
        teeth53.append(tooth(DentalToothId::canonicalOrder().at(i % 52).toothFdi()));
    // One byte per character in UTF-8, so this note sits exactly on the limit and one more n
    // passes it.
    const QString note2048(2048, u'n');

    struct Case {
        const char* name;
        JsonObject doc;
        const char* expected;
    };
    // A token in the right form but unknown, such as estimated, is unsupported; one in the wrong
    // form, such as Recorded, is malformed. Null is not the same as leaving a key out: a null
    // measurement or flag is refused. A plaque of false counts as a measurement, so a site that
    // was not recorded may not carry it. Depths and margins may reach 1,000,000 in size. Year 0000
    // is accepted for observed_at.
    const Case cases[] = {
        {"full charting of one tooth", exam(), "decoded"},
        {"missing tooth without sites", exam({tooth(16), tooth(17, {{"state", "missing"}, {"sites", JsonArray{}}})}), "decoded"},
        {"implant with codes", exam({tooth(16, {{"state", "implant"}, {"mobility_code", "m1"}, {"furcation_code", "f2"}})}), "decoded"},
        {"note of 2048 bytes", withPayload(exam(), {{"note", note2048}}), "decoded"},
        {"note with a leading blank", withPayload(exam(), {{"note", " note"}}), "periodontal_note_invalid"},
        {"note of 2049 bytes", withPayload(exam(), {{"note", note2048 + u'n'}}), "periodontal_note_invalid"},
        {"note not a text", withPayload(exam(), {{"note", 5}}), "periodontal_field_invalid"},
        {"five sites", exam({tooth(16, {{"sites", fiveSites}})}), "periodontal_sites_invalid"},
        {"two sites share a position", exam({tooth(16, {{"sites", twinSites}})}), "periodontal_sites_invalid"},
        {"sites not a list", exam({tooth(16, {{"sites", "none"}})}), "periodontal_sites_invalid"},
        {"missing tooth with a site",
         exam({tooth(17, {{"state", "missing"}, {"sites", JsonArray{siteWith("midbuccal", {{"state", "not_recorded"}})}}})}),
         "periodontal_tooth_sites_unexpected"},
        {"missing tooth with a mobility code",
         exam({tooth(17, {{"state", "missing"}, {"sites", JsonArray{}}, {"mobility_code", "m1"}})}),
         "periodontal_tooth_measurement_unexpected"},
        {"excluded tooth without a reason", exam({tooth(17, {{"state", "excluded"}, {"sites", JsonArray{}}})}),
         "periodontal_tooth_exclusion_reason_invalid"},
        {"excluded tooth with a reason",
         exam({tooth(17, {{"state", "excluded"}, {"sites", JsonArray{}}, {"exclusion_reason", "bridge"}})}), "decoded"},
        {"included tooth with a reason", exam({tooth(16, {{"exclusion_reason", "bridge"}})}),
         "periodontal_tooth_exclusion_unexpected"},
        {"recorded site without observation", exam({toothWithSite(siteWith("mesiobuccal", {{"state", "recorded"}}))}),
         "periodontal_site_record_empty"},
        {"not-recorded site with plaque false",
         exam({toothWithSite(siteWith("mesiobuccal", {{"state", "not_recorded"}, {"plaque", false}}))}),
         "periodontal_site_measurement_unexpected"},
        {"excluded site without reason", exam({toothWithSite(siteWith("mesiobuccal", {{"state", "excluded"}}))}),
         "periodontal_site_exclusion_reason_invalid"},
        {"not-recorded site with a reason",
         exam({toothWithSite(siteWith("mesiobuccal", {{"state", "not_recorded"}, {"exclusion_reason", "crown"}}))}),
         "periodontal_site_exclusion_unexpected"},
        {"recorded site with a reason",
         exam({toothWithSite(siteWith("mesiobuccal", {{"state", "recorded"}, {"plaque", true}, {"exclusion_reason", "crown"}}))}),
         "periodontal_site_exclusion_unexpected"},
        {"probing depth 1000000", exam({toothWithSite(site("mesiobuccal", {{"probing_depth_mm", 1000000}}))}), "decoded"},
        {"negative margin -1000000", exam({toothWithSite(site("mesiobuccal", {{"gingival_margin_mm", -1000000}}))}), "decoded"},
        {"probing depth 1000001", exam({toothWithSite(site("mesiobuccal", {{"probing_depth_mm", 1000001}}))}),
         "periodontal_measurement_bounds_invalid"},
        {"probing depth as text", exam({toothWithSite(site("mesiobuccal", {{"probing_depth_mm", "3"}}))}),
         "periodontal_measurement_invalid"},
        {"mgj null", exam({toothWithSite(site("mesiobuccal", {{"mgj_mm", nullptr}}))}), "periodontal_measurement_invalid"},
        {"plaque null", exam({toothWithSite(site("mesiobuccal", {{"plaque", nullptr}}))}), "periodontal_flag_invalid"},
        {"bleeding as integer", exam({toothWithSite(site("mesiobuccal", {{"bleeding_on_probing", 1}}))}), "periodontal_flag_invalid"},
        {"tooth 16 twice", exam({tooth(16), tooth(16)}), "periodontal_tooth_duplicate"},
        {"tooth 19", exam({tooth(19)}), "periodontal_tooth_invalid"},
        {"tooth as text", exam({tooth(16, {{"tooth_fdi", "16"}})}), "periodontal_tooth_invalid"},
        {"53 tooth records", exam(teeth53), "periodontal_teeth_invalid"},
        {"no teeth", exam(JsonArray{}), "periodontal_teeth_invalid"},
        {"tooth not a map", exam({JsonValue(16)}), "periodontal_field_invalid"},
        {"site state unknown token", exam({toothWithSite(site("mesiobuccal", {{"state", "estimated"}}))}), "unsupported"},
        {"site state upper case", exam({toothWithSite(site("mesiobuccal", {{"state", "Recorded"}}))}),
         "periodontal_wire_token_invalid"},
        {"tooth state unknown token", exam({tooth(16, {{"state", "bridged"}})}), "unsupported"},
        {"position unknown token", exam({toothWithSite(site("palatal"))}), "unsupported"},
        {"unknown sign convention", withPayload(exam(), {{"gingival_margin_sign_convention", "cej_positive"}}), "unsupported"},
        {"sign convention not a token", withPayload(exam(), {{"gingival_margin_sign_convention", "Apical"}}),
         "periodontal_wire_token_invalid"},
        {"mobility code not a token", exam({tooth(16, {{"mobility_code", "M-1"}})}), "periodontal_wire_token_invalid"},
        // The unknown-key walk comes before any value is read.
        {"unknown site key beside an out-of-bounds value",
         exam({toothWithSite(site("mesiobuccal", {{"probing_depth_mm", 5000000}, {"recession_mm", 2}}))}), "unsupported"},
        {"unknown exam key", withPayload(exam(), {{"chart_colour", "blue"}}), "unsupported"},
        {"patient id differs", withPayload(exam(), {{"patient_id", "P0043"}}), "periodontal_patient_mismatch"},
        {"patient id with a blank", withPayload(exam(), {{"patient_id", " P0042"}}), "periodontal_identifier_invalid"},
        {"exam id missing", withPayload(exam(), {{"exam_id", absent()}}), "periodontal_field_invalid"},
        {"observed 30 February", withPayload(exam(), {{"observed_at", "2024-02-30T09:00:00.000000Z"}}),
         "periodontal_observed_at_invalid"},
        {"observed with three digits", withPayload(exam(), {{"observed_at", "2024-05-01T09:00:00.000Z"}}),
         "periodontal_observed_at_invalid"},
        {"observed 29 February of a leap year", withPayload(exam(), {{"observed_at", "2024-02-29T23:59:59.999999Z"}}), "decoded"},
        {"observed in year 0000", withPayload(exam(), {{"observed_at", "0000-01-01T00:00:00.000000Z"}}), "decoded"},
        // A final line feed is part of the text: neither a timestamp nor a token ends before it.
        {"observed with a final line feed", withPayload(exam(), {{"observed_at", "2024-05-01T09:00:00.000000Z\n"}}),
         "periodontal_observed_at_invalid"},
        {"sign convention with a final line feed",
         withPayload(exam(), {{"gingival_margin_sign_convention", "apical_positive\n"}}), "periodontal_wire_token_invalid"},
        {"tooth state with a final line feed", exam({tooth(16, {{"state", "included\n"}})}), "periodontal_wire_token_invalid"},
        {"site position with a final line feed", exam({toothWithSite(site("mesiobuccal\n"))}),
         "periodontal_wire_token_invalid"},
        {"site state with a final line feed", exam({toothWithSite(site("mesiobuccal", {{"state", "recorded\n"}}))}),
         "periodontal_wire_token_invalid"},
        {"mobility code with a final line feed", exam({tooth(16, {{"mobility_code", "m1\n"}})}),
         "periodontal_wire_token_invalid"},
        // Records it does not read at all.
        {"tombstone", with(exam(), {{"deleted_at", kStamp}, {"payload", JsonObject{}}}), "unsupported"},
        {"version 2", with(exam(), {{"schema_version", 2}}), "unsupported"},
        {"clinic scope", with(exam(), {{"scope_type", "clinic"}, {"scope_id", kTenant}}), "periodontal_patient_scope_invalid"},
    };
    // Many cases expect the same answer, so the name is what identifies a failing one.
    for (const Case& c : cases)
        EXPECT_EQ(codecAnswer(c.doc).toStdString(), c.expected) << c.name;
}

TEST(PeriodontalExamCodec, ThirtyThreeUnknownKeysInOneMapAreRefused)
{
    JsonObject s = site("mesiobuccal");
    // The keys extra_0 to extra_31 make 32 unknown ones. Position, state and depth are known and
    // do not count towards the limit, so the map holds 35 keys and is still merely unsupported.
    for (int i = 0; i < 32; ++i)
        s.insert(QStringLiteral("extra_%1").arg(i), i);
    EXPECT_EQ(codecAnswer(exam({toothWithSite(s)})), QStringLiteral("unsupported"));
    // The 33rd unknown key changes the answer from unsupported to malformed, and so from a record
    // that admission lets pass to one it refuses.
    s.insert(QStringLiteral("extra_32"), 32);
    EXPECT_EQ(codecAnswer(exam({toothWithSite(s)})), QStringLiteral("periodontal_unknown_fields_too_many"));
}

TEST(PeriodontalExamCodec, TeethAndSitesAreHeldInCanonicalOrder)
{
    // All six positions back to front, so a decoder that kept the input order would fail the check
    // on tooth 11.
    JsonArray reversed{site("distolingual"), site("midlingual"), site("mesiolingual"), site("distobuccal"),
                       site("midbuccal"), site("mesiobuccal")};
    // Given as 85, 21, 11, 18 and expected as 18, 11, 21, 85. Sorting by number would put 11
    // first; the canonical order goes from 18 down to 11, then on to 21, with the primary tooth 85
    // at the end.
    const PeriodontalExam e = decodedExam(exam({tooth(85, {{"state", "missing"}, {"sites", JsonArray{}}}), tooth(21),
                                                tooth(11, {{"sites", reversed}}), tooth(18)}));
    QList<int> order;
    for (const PeriodontalToothRecord& t : e.teeth)
        order << t.tooth.toothFdi();
    EXPECT_EQ(order, (QList<int>{18, 11, 21, 85}));
    // Index 1 is tooth 11 only after sorting, as the input had it third. If the order check above
    // fails, the site check below looks at another tooth.
    const PeriodontalToothRecord& eleven = e.teeth.at(1);
    QStringList sites;
    for (const PeriodontalSiteMeasurement& s : eleven.sites)
        sites << s.site.toString();
    EXPECT_EQ(sites, (QStringList{"11:mesiobuccal", "11:midbuccal", "11:distobuccal", "11:mesiolingual", "11:midlingual",
                                  "11:distolingual"}));
    EXPECT_EQ(e.resourceId, QStringLiteral("exam-res-1"));
    EXPECT_EQ(e.observedAt, Instant::fromUtc(2024, 5, 1, 9, 0, 0));
    // The depth is optional in the decoded site, and the 3 comes from the default in site().
    EXPECT_EQ(*eleven.sites.first().probingDepthMm, 3);

    // Built directly, the tooth count is bounded too.
    PeriodontalExam empty = e;
    // The fields of an exam can be set freely, so the limits are enforced by make(), which throws
    // where the codec would answer with a code.
    empty.teeth.clear();
    EXPECT_EQ(thrownMessage<FormatError>([&] { PeriodontalExam::make(empty); }), QStringLiteral("periodontal_teeth_empty"));
    PeriodontalExam many = e;
    // The loop stops at MaxTeeth + 1, the smallest count that is refused. The added records are
    // copies of one tooth, yet the count is what gets reported.
    while (many.teeth.size() <= PeriodontalExam::MaxTeeth)
        many.teeth.append(e.teeth.first());
    EXPECT_EQ(thrownMessage<FormatError>([&] { PeriodontalExam::make(many); }), QStringLiteral("periodontal_teeth_too_many"));
}

TEST(PeriodontalExamCodec, TenantAndTheAdmissionChain)
{
    // Bound to another tenant the codec refuses; the chain binds it to the record's own.
    EXPECT_EQ(codecAnswer(exam(), QStringLiteral("other-tenant")), QStringLiteral("periodontal_tenant_mismatch"));
    // The tenant given to the codec has to be a valid identifier itself. A leading blank is
    // reported as such and not as a mismatch.
    EXPECT_EQ(codecAnswer(exam(), QStringLiteral(" padded")), QStringLiteral("periodontal_identifier_invalid"));

    // An envelope that did not decode keeps its own code here; the chain's first check answers it.
    const PeriodontalExamDecodeResult malformed =
        PeriodontalExamCodec(kTenant).decodeResource(ClinicalResourceDecodeResult::malformed(QStringLiteral("clinical_resource_x")));
    // decodeResource() passes the envelope's code on unchanged, while validateDecoded() answers
    // nothing for the same kind of input. Reporting it there as well would put a periodontal code
    // on a fault that is not in the exam.
    EXPECT_EQ(std::get<PeriodontalExamMalformed>(malformed).code, QStringLiteral("clinical_resource_x"));
    EXPECT_EQ(PeriodontalExamCodec::validateDecoded(ClinicalResourceDecodeResult::malformed(QStringLiteral("x"))), std::nullopt);

    const auto chain = &DentalClinicalResourceReaders::validateDecoded;
    EXPECT_EQ(answer(chain, exam()), QStringLiteral("admitted"));
    // Admission replaces the codec's detailed code with one general code. The same exam gives
    // periodontal_tooth_duplicate in the table above, so callers that need the detail must ask the
    // codec.
    EXPECT_EQ(answer(chain, exam({tooth(16), tooth(16)})), QStringLiteral("periodontal_value_malformed"));
    EXPECT_EQ(answer(&PeriodontalExamCodec::validateDecoded, exam({tooth(19)})), QStringLiteral("periodontal_value_malformed"));
    // Opaque records are admitted: unknown codes, other kinds and versions, tombstones.
    EXPECT_EQ(answer(chain, exam({toothWithSite(site("mesiobuccal", {{"state", "estimated"}}))})), QStringLiteral("admitted"));
    // Tooth 19 would be malformed in version 1. Being admitted here shows that the payload of a
    // version the codec does not read is not judged at all; the next check shows the same for
    // another event kind.
    EXPECT_EQ(answer(chain, with(exam({tooth(19)}), {{"schema_version", 2}})), QStringLiteral("admitted"));
    EXPECT_EQ(answer(chain, with(exam({tooth(19)}), {{"event_kind", "amended"}})), QStringLiteral("admitted"));
    // Another module's record of the same schema name is not this check's.
    EXPECT_EQ(answer(&PeriodontalExamCodec::validateDecoded, with(exam({tooth(19)}), {{"module_id", "dental.core"}})),
              QStringLiteral("admitted"));
}

TEST(PeriodontalCanonicalValue, SnapshotLimits)
{
    // Returns the message of the FormatError, or <accepted> when snapshotMap() throws nothing, so
    // both outcomes are compared in the same way.
    const auto code = [](const JsonValue& v) { return thrownMessage<FormatError>([&] { PeriodontalCanonicalValue::snapshotMap(v); }); };
    EXPECT_EQ(code(JsonValue(JsonArray{})), QStringLiteral("periodontal_value_map_required"));
    // Both keys below refer to this one array, and the snapshot refuses that. Two arrays built
    // separately with equal content are accepted, so it is the sharing that counts and not the
    // value.
    const JsonArray shared{1, 2};
    EXPECT_EQ(code(JsonObject{{"a", shared}, {"b", shared}}), QStringLiteral("periodontal_value_graph_ambiguous"));
    EXPECT_EQ(code(JsonObject{{"a", JsonArray{1, 2}}, {"b", JsonArray{1, 2}}}), QStringLiteral("<accepted>"));
    // Depth: the root is 1; an empty map fifteen levels below it passes, a scalar inside it does not.
    const auto nested = [](int levels, JsonValue innermost) {
        JsonValue v = std::move(innermost);
        // Each turn wraps the value in one more map. Fifteen turns around an empty map make 16
        // nested maps, the deepest allowed; sixteen turns around a number put that number on level
        // 17.
        for (int i = 0; i < levels; ++i)
            v = JsonObject{{"k", v}};
        return v;
    };
    EXPECT_EQ(code(nested(15, JsonObject{})), QStringLiteral("<accepted>"));
    EXPECT_EQ(code(nested(16, JsonValue(1))), QStringLiteral("periodontal_value_depth_invalid"));
    // This is 2^53 - 1, the largest integer up to which a double holds every whole number exactly.
    // The next one, 2^53, is refused, since a reader using doubles could not tell it from 2^53 +
    // 1.
    EXPECT_EQ(code(JsonObject{{"n", 9007199254740991LL}}), QStringLiteral("<accepted>"));
    EXPECT_EQ(code(JsonObject{{"n", 9007199254740992LL}}), QStringLiteral("periodontal_value_integer_unsafe"));
    // Fractions are refused outright, so measurements have to be whole numbers.
    EXPECT_EQ(code(JsonObject{{"n", 3.5}}), QStringLiteral("periodontal_value_number_invalid"));
    EXPECT_EQ(code(JsonObject{{QString(129, u'k'), 1}}), QStringLiteral("periodontal_value_key_invalid"));
    EXPECT_EQ(code(JsonObject{{"", 1}}), QStringLiteral("periodontal_value_key_invalid"));
    EXPECT_EQ(code(JsonObject{{"s", QString(65537, u'x')}}), QStringLiteral("periodontal_value_string_too_large"));
    // A list of 312 elements fits (a full charting is larger than the core limit of 256).
    JsonArray list312, list313;
    // One loop fills both lists: list312 stops after 311, while list313 also takes 312 and is one
    // element over the limit.
    for (int i = 0; i < 313; ++i) {
        if (i < 312)
            list312.append(i);
        list313.append(i);
    }
    EXPECT_EQ(code(JsonObject{{"l", list312}}), QStringLiteral("<accepted>"));
    EXPECT_EQ(code(JsonObject{{"l", list313}}), QStringLiteral("periodontal_value_collection_too_large"));
    // More than 8,192 nodes.
    JsonArray lists;
    // Each inner list has 310 elements, below the limit of 312 for one list, so only the total can
    // be at fault. 27 times 310 is 8,370 numbers, already over 8,192; with 26 lists the numbers,
    // lists and root would come to 8,088 and fit.
    for (int i = 0; i < 27; ++i) {
        JsonArray inner;
        for (int j = 0; j < 310; ++j)
            inner.append(j);
        lists.append(inner);
    }
    EXPECT_EQ(code(JsonObject{{"l", lists}}), QStringLiteral("periodontal_value_aggregate_too_large"));
    // Keys are sorted in the copy.
    const JsonObject copy = PeriodontalCanonicalValue::snapshotMap(JsonObject{{"b", 1}, {"a", 2}});
    EXPECT_EQ(copy.keys(), (QStringList{"a", "b"}));
    // Freezing is part of what snapshotMap() returns, so the caller has no further step to take.
    EXPECT_TRUE(copy.isFrozen());
}
