// The specialty event codecs beyond the orthodontic one (surgical, pathology, paediatric,
// prosthodontic, endodontic, implant, lab case): tables of accepted and refused payloads with
// their codes, and the admissions of all eight families over records.

#include "services/dental/dental_resource_envelopes.h"

#include "services/dental/dental_clinical_resource_readers.h"
#include "services/dental/specialty/endodontic_admission.h"
#include "services/dental/specialty/endodontic_codec.h"
#include "services/dental/specialty/implant_admission.h"
#include "services/dental/specialty/implant_codec.h"
#include "services/dental/specialty/lab_case_admission.h"
#include "services/dental/specialty/lab_case_codec.h"
#include "services/dental/specialty/orthodontic_admission.h"
#include "services/dental/specialty/paediatric_admission.h"
#include "services/dental/specialty/paediatric_codec.h"
#include "services/dental/specialty/pathology_admission.h"
#include "services/dental/specialty/pathology_codec.h"
#include "services/dental/specialty/prosthodontic_admission.h"
#include "services/dental/specialty/prosthodontic_codec.h"
#include "services/dental/specialty/surgical_admission.h"
#include "services/dental/specialty/surgical_codec.h"

#include <gtest/gtest.h>

using namespace dental_envelopes;

namespace {

// One identifier serves the families that have an identifier key; only the name of the key
// changes, and event() receives that name.
const char* kId = "3f2b8c1e-9d4a-4b7e-8c2d-1a2b3c4d5e6f";
// Three fractional digits, the form these events require for a time on a whole millisecond. Each
// base payload carries it, so a time in another form would make the tables fail on the time rule.
const char* kAt = "2024-05-01T09:30:00.000Z";

// Works on its own copy, which lets one base such as review or placement serve a whole table.
// absent() takes a key out, and an existing key is overwritten, as when a valid closure is
// replaced by "glue".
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

// The codec cannot be deduced from the argument, so callers must name it. It needs a static decode
// whose result offers accepted() and a code; the result types may differ, which is why the result
// is held as auto.
template <typename Codec>
std::string codeOf(const JsonValue& payload)
{
    const auto r = Codec::decode(payload);
    return r.accepted() ? "accepted" : r.code->toStdString();
}

// The payload is a JsonObject, so these tables deal with the content of objects. A payload that is
// itself an array or a string, as in the orthodontic table, does not fit here.
struct Case {
    JsonObject payload;
    const char* expected;
};

// Uses EXPECT so that the remaining rows still run after a mismatch. The codec is passed on
// explicitly, which keeps a table tied to one family.
template <typename Codec>
void expectCodes(std::initializer_list<Case> cases)
{
    for (const Case& c : cases)
        EXPECT_EQ(codeOf<Codec>(c.payload), c.expected) << c.expected;
}

// Repeats the numbers 11 to 18, so only the length can be at fault. The limit differs by family:
// 33 teeth are too many for a prosthodontic event, while a lab case takes 64 and refuses 65.
JsonArray teethOf(int n)
{
    JsonArray list;
    for (int i = 0; i < n; ++i)
        list.append(11 + i % 8);
    return list;
}

// Families differ in the name of their identifier (case_id, treatment_id, implant_id) and of their
// kind (type, state, stage), so both names are arguments. A null idKey leaves the identifier out,
// as the paediatric codec needs, since it treats case_id as an unknown key.
JsonObject event(const char* idKey, const char* kindKey, const char* kind)
{
    JsonObject o{{kindKey, kind}, {"occurred_at", kAt}};
    if (idKey)
        o.insert(QString::fromLatin1(idKey), kId);
    return o;
}

} // namespace

TEST(SpecialtyEventCodecs, Surgical)
{
    // A type that requires no further key, which makes it the natural base for showing that a
    // closure, a suture count or a procedure name is out of place.
    const JsonObject review = event("case_id", "type", "review");
    // A closure event without its closure value is refused, so the value is part of the base.
    // Otherwise the suture count rows would stop at that rule and never reach the limits.
    const JsonObject closure = change(event("case_id", "type", "closure"), {{"closure", "sutures_resorbable"}});
    // Here "misplaced" covers both directions: an anaesthesia event without its value and another
    // type with one get the same code, while an unknown value such as "spinal" is "invalid". The
    // suture count may be 0 to 24, and 0 is a real value, not a missing one. Faults in links keep
    // the link reader's own code, without the family's prefix.
    expectCodes<SurgicalCodec>({
        {review, "accepted"},
        {change(review, {{"case_id", absent()}}), "surgical_id_invalid"},
        {change(review, {{"type", "surgery"}}), "surgical_type_invalid"},
        {change(review, {{"teeth", JsonArray{48, 85}}}), "accepted"},
        {change(review, {{"teeth", JsonArray{49}}}), "surgical_teeth_invalid"},
        {change(event("case_id", "type", "anaesthesia"), {{"anaesthesia", "local_block"}}), "accepted"},
        {event("case_id", "type", "anaesthesia"), "surgical_anaesthesia_misplaced"},
        {change(event("case_id", "type", "procedure"), {{"anaesthesia", "local_block"}}), "surgical_anaesthesia_misplaced"},
        {change(event("case_id", "type", "anaesthesia"), {{"anaesthesia", "spinal"}}), "surgical_anaesthesia_invalid"},
        {closure, "accepted"},
        {change(closure, {{"suture_count", 0}}), "accepted"},
        {change(closure, {{"suture_count", 24}}), "accepted"},
        {change(closure, {{"suture_count", 25}}), "surgical_suture_count_invalid"},
        {change(review, {{"suture_count", 3}}), "surgical_suture_misplaced"},
        {change(closure, {{"closure", "glue"}}), "surgical_closure_invalid"},
        {event("case_id", "type", "closure"), "surgical_closure_misplaced"},
        {change(review, {{"closure", "packing"}}), "surgical_closure_misplaced"},
        {change(event("case_id", "type", "assessment"), {{"procedure_name", "Third molar removal"}}), "accepted"},
        {change(review, {{"procedure_name", "Third molar removal"}}), "surgical_name_misplaced"},
        {change(event("case_id", "type", "procedure"), {{"proceeded_without_reason", "Emergency"}}), "accepted"},
        {change(event("case_id", "type", "assessment"), {{"proceeded_without_reason", "Emergency"}}),
         "surgical_override_misplaced"},
        {change(review, {{"procedure_name", "x "}}), "surgical_text_invalid"},
        {change(review, {{"links", JsonArray{JsonObject{{"type", "bill"}}}}}), "links_shape_invalid"},
        {change(review, {{"note", QString(257, u'n')}}), "surgical_text_invalid"},
    });
}

TEST(SpecialtyEventCodecs, Pathology)
{
    // Two bases are used because the states carry different keys. The laboratory and the
    // turnaround belong with a dispatch, the summary and the urgent finding with a received
    // result, and each is refused on the other.
    const JsonObject dispatched = event("case_id", "state", "dispatched");
    const JsonObject received = event("case_id", "state", "result_received");
    // An empty teeth list counts as not given, so it passes on a dispatch, where a list with 36 is
    // misplaced. The turnaround runs from 1 to 180 days; 0 and 181 are refused. Text limits depend
    // on the field: the result summary may have 1024 characters, while a note of 257 is already
    // too long.
    expectCodes<PathologyCodec>({
        {dispatched, "accepted"},
        {change(dispatched, {{"state", "Dispatched"}}), "pathology_state_invalid"},
        {change(dispatched, {{"teeth", JsonArray{}}}), "accepted"},
        {change(dispatched, {{"teeth", JsonArray{36}}}), "pathology_origin_misplaced"},
        {change(dispatched, {{"site", "Buccal mucosa"}}), "pathology_origin_misplaced"},
        {change(event("case_id", "state", "collected"), {{"teeth", JsonArray{36}}, {"site", "Buccal mucosa"}}),
         "accepted"},
        {change(dispatched, {{"laboratory", "City Pathology"}, {"turnaround_days", 7}}), "accepted"},
        {change(received, {{"laboratory", "City Pathology"}}), "pathology_laboratory_misplaced"},
        {change(event("case_id", "state", "accession_confirmed"), {{"accession_reference", "ACC-1"},
                                                                  {"turnaround_days", 180}}),
         "accepted"},
        {change(event("case_id", "state", "accession_confirmed"), {{"turnaround_days", 181}}),
         "pathology_turnaround_invalid"},
        {change(dispatched, {{"turnaround_days", 0}}), "pathology_turnaround_invalid"},
        {change(received, {{"turnaround_days", 5}}), "pathology_turnaround_misplaced"},
        {change(dispatched, {{"accession_reference", "ACC-1"}}), "pathology_accession_misplaced"},
        {change(received, {{"result_summary", QString(1024, u'r')}, {"urgent_finding", false}}), "accepted"},
        {change(received, {{"result_summary", QString(1025, u'r')}}), "pathology_text_invalid"},
        {change(received, {{"urgent_finding", "no"}}), "pathology_urgent_invalid"},
        {change(dispatched, {{"urgent_finding", true}}), "pathology_result_misplaced"},
        {change(dispatched, {{"result_summary", "Benign"}}), "pathology_result_misplaced"},
        {change(dispatched, {{"note", QString(257, u'n')}}), "pathology_text_invalid"},
    });
}

TEST(SpecialtyEventCodecs, Paediatric)
{
    // The null key leaves type and time alone, and that is a complete paediatric payload. The
    // patient is known from the record around it, not from the payload.
    const JsonObject assessment = event(nullptr, "type", "assessment");
    // Guardian id and relationship go together: either one alone is refused as incomplete. Rows
    // that test the value of one of them need both present, or they would get that answer instead.
    const JsonObject guardian = change(assessment, {{"guardian_patient_id", "P2002"}, {"guardian_relationship", "mother"}});
    // A nested object with a key set of its own. An unknown key in it gives
    // paediatric_behaviour_field_unknown, not the code for the top level, and leaving out the
    // value makes the whole object invalid.
    const JsonObject behaviour{{"scale_id", "frankl"}, {"scale_version", 1}, {"value", "positive"}};
    // Unlike the surgical codec, this one separates a missing value ("required") from one on the
    // wrong type ("misplaced"). A guardian id is first judged as text and then as a chart number:
    // "P2002 " fails the first test, "p2002" the second. Clearing the guardian contradicts naming
    // one only when guardian_cleared is true; false may stand beside a guardian. One wrong tooth
    // refuses the whole list, since FDI numbers for primary teeth end at 55 in that quadrant.
    expectCodes<PaediatricCodec>({
        {assessment, "accepted"},
        // No identifier key: a case id is an unknown key.
        {change(assessment, {{"case_id", kId}}), "paediatric_field_unknown"},
        {change(assessment, {{"type", "checkup"}}), "paediatric_type_invalid"},
        {guardian, "accepted"},
        {change(assessment, {{"guardian_patient_id", "P2002"}}), "paediatric_guardian_incomplete"},
        {change(assessment, {{"guardian_relationship", "mother"}}), "paediatric_guardian_incomplete"},
        {change(guardian, {{"guardian_relationship", "aunt"}}), "paediatric_guardian_relationship_invalid"},
        {change(guardian, {{"guardian_patient_id", "p2002"}}), "paediatric_guardian_invalid"},
        {change(guardian, {{"guardian_patient_id", "P2002 "}}), "paediatric_text_invalid"},
        {change(guardian, {{"guardian_cleared", true}}), "paediatric_guardian_contradictory"},
        {change(guardian, {{"guardian_cleared", false}}), "accepted"},
        {change(assessment, {{"guardian_cleared", true}}), "accepted"},
        {change(assessment, {{"guardian_cleared", 1}}), "paediatric_guardian_cleared_invalid"},
        {change(assessment, {{"teeth", JsonArray{55, 56}}}), "paediatric_teeth_invalid"},
        {change(event(nullptr, "type", "preventive_application"), {{"preventive_agent", "fluoride_varnish"}}), "accepted"},
        {event(nullptr, "type", "preventive_application"), "paediatric_agent_required"},
        {change(assessment, {{"preventive_agent", "fluoride_varnish"}}), "paediatric_agent_misplaced"},
        {change(event(nullptr, "type", "preventive_application"), {{"preventive_agent", "fluoride"}}),
         "paediatric_agent_invalid"},
        {change(event(nullptr, "type", "caries_risk"), {{"caries_risk_level", "high"}}), "accepted"},
        {change(event(nullptr, "type", "caries_risk"), {{"caries_risk_level", "High"}}), "paediatric_risk_invalid"},
        {event(nullptr, "type", "caries_risk"), "paediatric_risk_required"},
        {change(assessment, {{"caries_risk_level", "low"}}), "paediatric_risk_misplaced"},
        {change(event(nullptr, "type", "trauma"), {{"behaviour", behaviour}}), "accepted"},
        {change(assessment, {{"behaviour", change(behaviour, {{"scale_version", 1000}})}}), "paediatric_behaviour_invalid"},
        {change(assessment, {{"behaviour", change(behaviour, {{"value", absent()}})}}), "paediatric_behaviour_invalid"},
        {change(assessment, {{"behaviour", change(behaviour, {{"scale_id", " frankl"}})}}), "paediatric_text_invalid"},
        {change(assessment, {{"behaviour", change(behaviour, {{"rater", "x"}})}}), "paediatric_behaviour_field_unknown"},
        {change(assessment, {{"behaviour", "good"}}), "paediatric_behaviour_invalid"},
        {change(assessment, {{"screening_entry_id", "0b7e4f2a-1c3d-4e5f-9a6b-7c8d9e0f1a2b"}}), "accepted"},
        {change(assessment, {{"screening_entry_id", "entry-1"}}), "paediatric_screening_entry_invalid"},
        {change(assessment, {{"audited_reason", ""}}), "paediatric_text_invalid"},
    });
}

TEST(SpecialtyEventCodecs, Prosthodontic)
{
    // The kind is required at this stage and refused at "delivered", so it belongs to the base and
    // not to the shared event helper.
    const JsonObject planned = change(event("case_id", "stage", "planned"), {{"kind", "crown"}});
    // The two "yesterday" rows work as a pair. With a kind on a delivered event the answer is
    // about the kind; without it the same time is reported, which proves that the time was faulty
    // all along and merely checked later. An approved value of false is an answer in its own right
    // and is accepted like any boolean.
    expectCodes<ProsthodonticCodec>({
        {planned, "accepted"},
        {change(planned, {{"stage", "designed"}}), "prosthodontic_stage_invalid"},
        {event("case_id", "stage", "planned"), "prosthodontic_kind_required"},
        {change(planned, {{"kind", "implant"}}), "prosthodontic_kind_invalid"},
        // The kind's placement is checked before the time is read.
        {change(event("case_id", "stage", "delivered"), {{"kind", "crown"}, {"occurred_at", "yesterday"}}),
         "prosthodontic_kind_misplaced"},
        {change(event("case_id", "stage", "delivered"), {{"occurred_at", "yesterday"}}), "prosthodontic_occurred_at_invalid"},
        {change(event("case_id", "stage", "try_in"), {{"approved", false}, {"shade", "A2"}, {"teeth", JsonArray{11, 21}}}),
         "accepted"},
        {change(planned, {{"approved", "yes"}}), "prosthodontic_approved_invalid"},
        {change(planned, {{"teeth", teethOf(33)}}), "prosthodontic_teeth_invalid"},
        {change(planned, {{"mould", ""}}), "prosthodontic_text_invalid"},
        {change(planned, {{"links", JsonArray{JsonObject{{"type", "lab_case"}, {"resource_id", "lab-1"}}}}}), "accepted"},
    });
}

TEST(SpecialtyEventCodecs, Endodontic)
{
    // An access event is accepted without a tooth, whereas a diagnosis requires one. That lets the
    // canal rows below leave the tooth out.
    const JsonObject access = event("treatment_id", "type", "access");
    // The id is all a canal needs. Lengths, files and cusps are added per row, so a refusal can be
    // traced to the one detail added.
    const auto canal = [](const char* id) { return JsonObject{{"canal_id", id}}; };
    // Nine different ids, so the list cannot be refused as a duplicate. The answer expected is
    // endodontic_canals_invalid, the code for the list as a whole, not one for a single canal.
    JsonArray nine;
    for (const char* id : {"MB", "MB2", "DB", "P", "ML", "DL", "B", "L", "D"})
        nine.append(canal(id));
    // Working lengths are whole tenths of a millimetre: 215 means 21.5 mm and is accepted, while
    // 59 (5.9 mm) and 351 (35.1 mm) are refused. Replacing treatment_id with case_id breaks two
    // rules and answers endodontic_field_unknown, so the keys are checked before the identifier.
    // Canal ids are exact, so "mb" is not "MB", and a canal without an id gets the same code as
    // one with a wrong id.
    expectCodes<EndodonticCodec>({
        {access, "accepted"},
        {change(access, {{"treatment_id", absent()}, {"case_id", kId}}), "endodontic_field_unknown"},
        {change(access, {{"treatment_id", "t-1"}}), "endodontic_id_invalid"},
        {change(event("treatment_id", "type", "diagnosis"), {{"tooth", 36}, {"diagnosis", "Irreversible pulpitis"}}),
         "accepted"},
        {event("treatment_id", "type", "diagnosis"), "endodontic_tooth_required"},
        {change(access, {{"tooth", 19}}), "endodontic_tooth_invalid"},
        {change(access, {{"tooth", "36"}}), "endodontic_tooth_invalid"},
        {change(access, {{"finalized", "no"}}), "endodontic_finalized_invalid"},
        {change(access, {{"canals", JsonArray{change(canal("MB"), {{"working_length_tenths_mm", 215},
                                                                   {"reference_cusp", "MB cusp"}}),
                                              canal("single")}}}),
         "accepted"},
        {change(access, {{"canals", JsonArray{canal("MB"), canal("MB")}}}), "endodontic_canal_duplicated"},
        {change(access, {{"canals", JsonArray{canal("mb")}}}), "endodontic_canal_invalid"},
        {change(access, {{"canals", JsonArray{JsonObject{}}}}), "endodontic_canal_invalid"},
        {change(access, {{"canals", nine}}), "endodontic_canals_invalid"},
        {change(access, {{"canals", JsonArray{"MB"}}}), "endodontic_canals_invalid"},
        {change(access, {{"canals", canal("MB")}}), "endodontic_canals_invalid"},
        {change(access, {{"canals", JsonArray{change(canal("MB"), {{"length", 1}})}}}), "endodontic_canal_field_unknown"},
        {change(access, {{"canals", JsonArray{change(canal("MB"), {{"working_length_tenths_mm", 59}})}}}),
         "endodontic_working_length_invalid"},
        {change(access, {{"canals", JsonArray{change(canal("MB"), {{"working_length_tenths_mm", 351}})}}}),
         "endodontic_working_length_invalid"},
        {change(access, {{"canals", JsonArray{change(canal("MB"), {{"master_apical_file", "25 "}})}}}),
         "endodontic_text_invalid"},
        {change(access, {{"sealer", QString(257, u's')}}), "endodontic_text_invalid"},
    });
}

TEST(SpecialtyEventCodecs, Implant)
{
    // A placement needs a tooth, so the base names one. On a maintenance event that same tooth is
    // misplaced, as the provider is on a removal; the rows for those types therefore start from
    // event() again.
    const JsonObject placement = change(event("implant_id", "type", "placement"), {{"tooth", 36}});
    // Dimensions and counts treat numbers differently. A diameter or length may be written as an
    // integer or a fraction, so 4, 1.8 and 10.5 all pass, while an isq of 70.0 is refused although
    // 100 is accepted. The diameter rows sit just around the limits: 1.8 is in, 1.79 and 8.01 are
    // out. Zero is allowed for the torque but not for the isq.
    expectCodes<ImplantCodec>({
        {placement, "accepted"},
        {change(placement, {{"diameter_mm", 4}, {"length_mm", 10.5}, {"torque_ncm", 0}, {"isq", 100},
                            {"expiry_date", "2027-12-31"}, {"system", "Straumann BLT"}, {"lot", "L-77"},
                            {"provider", "dr-a"}}),
         "accepted"},
        {change(placement, {{"diameter_mm", 1.8}, {"length_mm", 20}}), "accepted"},
        {change(placement, {{"diameter_mm", 1.79}}), "implant_dimension_invalid"},
        {change(placement, {{"diameter_mm", 8.01}}), "implant_dimension_invalid"},
        {change(placement, {{"length_mm", 3.9}}), "implant_dimension_invalid"},
        {change(placement, {{"length_mm", "10"}}), "implant_dimension_invalid"},
        {event("implant_id", "type", "placement"), "implant_tooth_required"},
        {change(placement, {{"tooth", 86}}), "implant_tooth_invalid"},
        {change(event("implant_id", "type", "maintenance"), {{"tooth", 36}}), "implant_identity_misplaced"},
        {change(event("implant_id", "type", "removal"), {{"provider", "dr-a"}}), "implant_identity_misplaced"},
        {change(event("implant_id", "type", "maintenance"), {{"maintenance_interval_months", 24}}), "accepted"},
        {change(event("implant_id", "type", "maintenance"), {{"maintenance_interval_months", 25}}),
         "implant_maintenance_interval_invalid"},
        {change(placement, {{"expiry_date", "2027-02-30"}}), "implant_expiry_invalid"},
        {event("implant_id", "type", "component_placed"), "implant_component_required"},
        {change(event("implant_id", "type", "component_removed"), {{"component", "Healing abutment"},
                                                                  {"component_lot", "C-1"}}),
         "accepted"},
        {change(placement, {{"torque_ncm", 101}}), "implant_torque_invalid"},
        {change(placement, {{"isq", 0}}), "implant_isq_invalid"},
        {change(placement, {{"isq", 70.0}}), "implant_isq_invalid"},
        {change(placement, {{"udi", "(01)0 "}}), "implant_text_invalid"},
        // The links step comes before the dimensions.
        {change(placement, {{"diameter_mm", 99}, {"links", "x"}}), "links_shape_invalid"},
    });
}

TEST(SpecialtyEventCodecs, LabCase)
{
    // No further key is required for this state, and the codec does not tie keys to states. Rows
    // can therefore add a shade, a date or a laboratory without choosing a matching state first.
    const JsonObject sent = event("case_id", "state", "sent");
    // A target date must exist in the calendar and not merely have the right form, so 2024-02-30
    // is refused. In the last row the link has both of its keys, but an empty resource_id; that
    // yields link_id_invalid, whereas a link lacking the key altogether is a fault of shape, as
    // the surgical table shows.
    expectCodes<LabCaseCodec>({
        {sent, "accepted"},
        {change(sent, {{"state", "posted"}}), "lab_case_state_invalid"},
        {change(sent, {{"teeth", teethOf(64)}, {"lab_name", "Smile Lab"}, {"target_date", "2024-05-20"}}), "accepted"},
        {change(sent, {{"teeth", teethOf(65)}}), "lab_case_teeth_invalid"},
        {change(sent, {{"target_date", "2024-02-30"}}), "lab_case_target_date_invalid"},
        // Any state may carry any key.
        {change(event("case_id", "state", "draft"), {{"shade", "A3"}, {"material", "Zirconia"}}), "accepted"},
        {change(sent, {{"case_type", "crown\t"}}), "lab_case_text_invalid"},
        {change(sent, {{"links", JsonArray{JsonObject{{"type", "lab_case"}, {"resource_id", ""}}}}}), "link_id_invalid"},
    });
}

TEST(SpecialtyEventCodecs, AdmissionsOfTheEightFamilies)
{
    struct Member {
        const char* module;
        const char* schema;
        // Joined with suffixes such as "_field_unknown" to form the expected codes. It has to
        // match the codec's own prefix, which is not always the module's name: the module
        // dental.lab goes with "lab_case".
        const char* prefix;
        // A plain function pointer is enough, as the checks are static and share one signature. An
        // empty optional means that the check has no objection.
        std::optional<QString> (*check)(const ClinicalResourceDecodeResult&);
        // Must be accepted by the family's codec, because the loop first expects the unchanged
        // record to be admitted and then breaks it in one respect at a time.
        JsonObject payload;
    };
    // The payloads use types that need no further keys: a prosthodontic "delivered", since
    // "planned" would need a kind, and an implant "removal", since a placement would need a tooth.
    // Surgery and pathology share one module id, so the schema name is what tells their records
    // apart.
    const Member members[] = {
        {"dental.orthodontic", "dental.orthodontic_event.v1", "orthodontic", &OrthodonticAdmission::validateDecoded,
         event("case_id", "type", "bonded")},
        {"dental.surgery_pathology", "dental.surgical_event.v1", "surgical", &SurgicalAdmission::validateDecoded,
         event("case_id", "type", "review")},
        {"dental.surgery_pathology", "dental.pathology_case_event.v1", "pathology", &PathologyAdmission::validateDecoded,
         event("case_id", "state", "dispatched")},
        {"dental.paediatric", "dental.paediatric_event.v1", "paediatric", &PaediatricAdmission::validateDecoded,
         event(nullptr, "type", "assessment")},
        {"dental.prosthodontic", "dental.prosthodontic_event.v1", "prosthodontic",
         &ProsthodonticAdmission::validateDecoded, event("case_id", "stage", "delivered")},
        {"dental.endodontic", "dental.endodontic_event.v1", "endodontic", &EndodonticAdmission::validateDecoded,
         event("treatment_id", "type", "access")},
        {"dental.implant", "dental.implant_event.v1", "implant", &ImplantAdmission::validateDecoded,
         event("implant_id", "type", "removal")},
        {"dental.lab", "dental.lab_case_event.v1", "lab_case", &LabCaseAdmission::validateDecoded,
         event("case_id", "state", "sent")},
    };
    for (const Member& m : members) {
        // Writes the patient into scope and patient_id alike, so the lowercase "p1001" below is
        // refused for its form. It refers to the current family by reference and is used only
        // within this turn of the loop.
        const auto record = [&](JsonObject payload, const char* patient = "P1001") {
            return with(envelope(m.module, m.schema, "recorded", "patient", QString::fromLatin1(patient), "r-1",
                                 std::move(payload)),
                        {{"patient_id", patient}});
        };
        const std::string prefix = m.prefix;
        const auto admit = [&](const JsonObject& doc) { return answer(m.check, doc).toStdString(); };
        // The same expectations run for each family, so a failure message alone would not say
        // which one broke; the trace adds its prefix.
        SCOPED_TRACE(prefix);
        // A record that is not read as typed would be passed over and also count as "admitted".
        // Making sure of "supported" first gives the next expectations their meaning. As an ASSERT
        // it ends the whole test, so later families are not run after a failure.
        ASSERT_EQ(kindOf(record(m.payload)), "supported");
        EXPECT_EQ(admit(record(m.payload)), "admitted");
        // The chain admits the same record, and refuses a broken one with the family's code.
        EXPECT_EQ(answer(&DentalClinicalResourceReaders::validateDecoded, record(m.payload)).toStdString(), "admitted");
        // One unknown key is added to a payload just shown to be acceptable. The family's prefix
        // in the answer shows that the chain led the record to the right check and that no other
        // one replied before it.
        EXPECT_EQ(answer(&DentalClinicalResourceReaders::validateDecoded, record(change(m.payload, {{"colour", 1}})))
                      .toStdString(),
                  prefix + "_field_unknown");
        EXPECT_EQ(admit(record(m.payload, "p1001")), prefix + "_patient_scope_invalid");
        // The payload is empty and would not pass the codec, so this holds only as long as
        // deletion is considered before the payload is decoded. The next line keeps one key in the
        // payload and must get the tombstone code.
        EXPECT_EQ(admit(with(record({}), {{"deleted_at", kStamp}})), "admitted");
        EXPECT_EQ(admit(with(record(JsonObject{{"note", "x"}}), {{"deleted_at", kStamp}})), prefix + "_tombstone_invalid");
        EXPECT_FALSE(m.check(ClinicalResourceDecodeResult::malformed(QStringLiteral("x"))));
    }

    // A lab record of another typed schema is refused by its family; raw records pass.
    ClinicalResourceEnvelope tray = decode(with(envelope("dental.lab", "dental.lab_case_event.v1", "recorded", "patient",
                                                         QStringLiteral("P1001"), "r-1", event("case_id", "state", "sent")),
                                                {{"patient_id", "P1001"}}))
                                        .envelope();
    // The name is changed after decoding because a document with this schema takes the other path:
    // the check below admits it as a raw record. Handed over directly as an envelope, it is
    // refused, since the family has no rule for it.
    tray.schemaName = QStringLiteral("dental.tray.v1");
    EXPECT_EQ(LabCaseAdmission::validateEnvelope(tray), u"lab_case_schema_unavailable");
    EXPECT_EQ(answer(&LabCaseAdmission::validateDecoded,
                     envelope("dental.lab", "dental.tray.v1", "recorded", "clinic", kTenant, "t-1", {}))
                  .toStdString(),
              "admitted");
    // The paediatric family refuses a child named as their own guardian.
    const JsonObject own = with(envelope("dental.paediatric", "dental.paediatric_event.v1", "recorded", "patient",
                                         QStringLiteral("P1001"), "r-1",
                                         change(event(nullptr, "type", "assessment"),
                                                {{"guardian_patient_id", "P1001"}, {"guardian_relationship", "other"}})),
                                {{"patient_id", "P1001"}});
    // This rule needs the payload and the envelope together: the codec accepts P1001 as a
    // guardian, and only the admission can see that the record belongs to the same patient.
    EXPECT_EQ(answer(&PaediatricAdmission::validateDecoded, own).toStdString(), "paediatric_guardian_is_patient");
}

TEST(SpecialtyEventCodecs, TheCatalogueBindsEachFamilysCheck)
{
    // Takes the registry that production uses, so the test covers the actual pairing of handler
    // ids with checks. It is held in a local variable because validatorOf looks up its handlers
    // through it.
    const auto registry = DentalClinicalResourceReaders::productionRegistry();
    const auto validatorOf = [&](const char* id) {
        const auto* reference = registry->catalog().resolve(ClinicalResourceLifecycleCapability::validator,
                                                            QString::fromLatin1(id));
        EXPECT_NE(reference, nullptr) << id;
        // The provider comes back type-erased. The cast demands exactly ClinicalResourceValidator
        // and throws std::bad_any_cast for another type, so a handler registered with a different
        // callable type fails the test at this point.
        return std::any_cast<ClinicalResourceValidator>(reference->handler.resolveProvider());
    };
    const auto patientRecord = [](const char* module, const char* schema, JsonObject payload) {
        return with(envelope(module, schema, "recorded", "patient", QStringLiteral("P1001"), "r-1", std::move(payload)),
                    {{"patient_id", "P1001"}});
    };
    // Wrong in several ways at once, as it has neither identifier nor time. The codecs look at the
    // key set first, so each answers with its own "_field_unknown", and the prefix reveals which
    // check a handler is bound to.
    const JsonObject broken{{"colour", 1}};
    // The handler ids are spelled out because a catalogue is resolved by these strings; renaming
    // one there must be matched here. Two handlers exchanged by mistake would show up, since each
    // record would meet a check that does not claim its schema. The screening batch is built
    // separately because it belongs to a clinic and has no patient.
    const struct {
        const char* handler;
        JsonObject doc;
        const char* expected;
    } cases[] = {
        {"orthodontic-event-law-v1", patientRecord("dental.orthodontic", "dental.orthodontic_event.v1", broken),
         "orthodontic_field_unknown"},
        {"surgical-event-law-v1", patientRecord("dental.surgery_pathology", "dental.surgical_event.v1", broken),
         "surgical_field_unknown"},
        {"pathology-case-law-v1", patientRecord("dental.surgery_pathology", "dental.pathology_case_event.v1", broken),
         "pathology_field_unknown"},
        {"paediatric-visit-law-v1", patientRecord("dental.paediatric", "dental.paediatric_event.v1", broken),
         "paediatric_field_unknown"},
        {"prosthodontic-stage-law-v1", patientRecord("dental.prosthodontic", "dental.prosthodontic_event.v1", broken),
         "prosthodontic_field_unknown"},
        {"endodontic-visit-law-v1", patientRecord("dental.endodontic", "dental.endodontic_event.v1", broken),
         "endodontic_field_unknown"},
        {"implant-event-law-v1", patientRecord("dental.implant", "dental.implant_event.v1", broken),
         "implant_field_unknown"},
        {"lab-case-transition-law-v1", patientRecord("dental.lab", "dental.lab_case_event.v1", broken),
         "lab_case_field_unknown"},
        {"screening-batch-law-v1",
         envelope("dental.paediatric", "dental.screening_batch.v1", "recorded", "clinic", kTenant, "b-1", broken),
         "screening_batch_field_unknown"},
    };
    // The handler id is printed on failure, as it is what a maintainer has to look up in the
    // catalogue to find the wrong binding.
    for (const auto& c : cases)
        EXPECT_EQ(answer(validatorOf(c.handler), c.doc).toStdString(), c.expected) << c.handler;
}
