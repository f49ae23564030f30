// The core records (findings, plan events, procedures, plan snapshots, images) as the first
// check of the admission chain meets them, and the payload rules of each kind.

#include "services/dental/dental_resource_envelopes.h"

#include "services/dental/core/dental_core_inbound_admission.h"
#include "services/dental/core/dental_core_resource_types.h"
#include "services/dental/dental_clinical_resource_readers.h"

#include <gtest/gtest.h>

using namespace dental_envelopes;

namespace {

// One patient serves the envelope's patient_id, the scope and the finding payload. The checks
// compare these, so a live finding in which just one of them is changed is refused.
const QString kPatient = QStringLiteral("P000123");
const QString kHash = QString(64, u'a');

JsonObject corePatient(const char* schema, const char* kind, JsonObject payload)
{
    return with(envelope("dental.core", schema, kind, "patient", kPatient, "rec-1", std::move(payload)),
                {{"patient_id", kPatient}});
}

// Here the scope names the plan and not the patient, yet patient_id is still set beside it. The
// payload's plan_id has to match plan-1, or admission answers
// dental_core_treatment_plan_scope_mismatch.
JsonObject corePlan(const char* schema, const char* kind, JsonObject payload)
{
    return with(envelope("dental.core", schema, kind, "treatment_plan", "plan-1", "rec-1", std::move(payload)),
                {{"patient_id", kPatient}});
}

// The changes go into the payload only, while the envelope's event_kind stays added; passing
// event_kind resolved therefore gives a kind mismatch. Tooth 16 is an upper molar and has an
// occlusal surface. Tooth 11 is an incisor without one, so changing just tooth_fdi makes the
// default surfaces impossible.
JsonObject finding(std::initializer_list<JsonObject::Member> changes = {})
{
    JsonObject p{{"event_id", "f-1"},       {"patient_id", kPatient}, {"event_kind", "added"}, {"tooth_fdi", 16},
                 {"finding_kind", "caries"}, {"surfaces", JsonArray{"occlusal"}}};
    for (const auto& [k, v] : changes)
        p.insert(k, v);
    return corePatient("dental.finding_event.v1", "added", p);
}

// A filed image stands on its own, but the same payload under corrected is refused until
// references_event_id is added. An unknown key such as camera_model is refused too, so a fixture
// cannot carry extra payload fields.
JsonObject image(const char* kind = "filed")
{
    return corePatient("dental.image_metadata.v1", kind,
                       JsonObject{{"media_relative_reference", "dental/P000123/img-1.jpg"},
                                  {"mime_type", "image/jpeg"},
                                  {"byte_size", 2048},
                                  {"width", 640},
                                  {"height", 480},
                                  {"sha256", kHash}});
}

// A completed procedure needs a valid tooth_fdi: it is refused when the tooth is left out or is
// 19, since FDI positions within a quadrant stop at 8. Under entered_in_error the tooth may be
// left out, but references_event_id is required. performed_at is strict about spelling: times with
// three fraction digits or none are refused.
JsonObject procedure(const char* kind = "completed")
{
    return corePatient("dental.procedure_event.v1", kind,
                       JsonObject{{"procedure_id", "proc-1"},
                                  {"clinician_id", "dr-a"},
                                  {"performed_at", kStamp},
                                  {"tooth_fdi", 36}});
}

// Callers pass just the fields of the event kind. plan_id is inserted last and replaces one given
// by the caller, so a test for another plan has to change the finished record with withPayload.
JsonObject planEvent(const char* kind, JsonObject payload)
{
    payload.insert(QStringLiteral("plan_id"), "plan-1");
    return corePlan("dental.plan_event.v1", kind, std::move(payload));
}

// The default has no PDF. Its three fields go together: pdf_sha256 alone is refused, and so is a
// pdf_byte_size of 0. A reference ending in .PDF passes and one ending in .png does not, while a
// path with a .. step fails with the media reference code.
JsonObject snapshot(std::initializer_list<JsonObject::Member> changes = {})
{
    JsonObject p{{"plan_id", "plan-1"}, {"plan_root_hash", kHash}, {"included_item_ids", JsonArray{"item-1", "item-2"}}};
    for (const auto& [k, v] : changes)
        p.insert(k, v);
    return corePlan("dental.plan_snapshot.v1", "generated", p);
}

// A document that cannot be decoded is reported with the malformed: prefix and the codec's code,
// so refusals by the codec and by the core check stay apart in the expected values.
std::string admit(const JsonObject& doc)
{
    return answer(&DentalCoreInboundAdmission::validateDecoded, doc).toStdString();
}

// Takes the values straight from the JSON, without the envelope codec, so the table tests the
// reader's own rules for names, kinds and versions. event_kind is passed as a raw JsonValue,
// leaving its type for the reader to judge.
std::string readerCode(const JsonObject& doc)
{
    const JsonObject payload = doc.value(QStringLiteral("payload")).toObject();
    const DentalCoreValueDecodeResult r = DentalCoreResourceTypes::decodeReaderValue(
        doc.value(QStringLiteral("event_kind")), JsonValue(payload), doc.value(QStringLiteral("schema_name")).toString(),
        doc.value(QStringLiteral("schema_version")).toInteger());
    // There is no default branch, so a compiler can warn about a kind left out here. At run time
    // such a value falls through to "?", which matches no expected string.
    switch (r.kind()) {
    case DentalCoreValueDecodeResult::Kind::malformed: return r.code().toStdString();
    case DentalCoreValueDecodeResult::Kind::unsupported: return "unsupported";
    case DentalCoreValueDecodeResult::Kind::findingDecoded: return "finding";
    case DentalCoreValueDecodeResult::Kind::opaquePreserved: return "opaque";
    }
    return "?";
}

} // namespace

// In this table only findings become typed values. For the other kinds opaque means that the
// payload passed its rules and is kept as it is, while unsupported means that the reader met
// something it does not know, such as a later version, and reports no error.
TEST(DentalCoreResourceTypes, PayloadRulesOfEachKind)
{
    // Just another name for withPayload: it changes payload keys and leaves the envelope alone.
    // absent() as a value takes the key out, which is how required fields are tested.
    const auto tombstoneless = [](JsonObject doc, std::initializer_list<JsonObject::Member> changes) {
        return withPayload(std::move(doc), changes);
    };
    // Teeth follow chart order, not numeric order: 18, 11 passes because the upper right quadrant
    // runs from 18 to 11, while 21, 11 goes back and 11, 11 repeats. Phase ids, in contrast, may
    // repeat. A decision is checked for its spelling first, so Accepted gives a token error and
    // postponed an unknown decision. Some rows sit just past a round bound: width 16,385 is 16,384
    // + 1, byte_size 15,728,641 is 15 MiB + 1, and the note has 512 + 1 characters.
    const std::pair<JsonObject, const char*> cases[] = {
        // Plan events.
        {planEvent("plan_created", {{"title", "Upper arch"}}), "opaque"},
        {planEvent("plan_created", {}), "dental_core_field_invalid"},
        {planEvent("title_changed", {{"title", ""}}), "dental_core_field_invalid"},
        {planEvent("phase_added", {{"phase_id", " ph"}}), "dental_core_identifier_invalid"},
        {planEvent("phase_reordered", {{"phase_ids", JsonArray{"ph-1", "ph-1"}}}), "opaque"},
        {planEvent("phase_reordered", {{"phase_ids", JsonArray{"ph-1", 2}}}), "dental_core_identifier_list_invalid"},
        {planEvent("item_reordered", {{"item_ids", "item-1"}}), "dental_core_identifier_list_invalid"},
        {planEvent("item_reordered", {{"item_ids", JsonArray{}}}), "opaque"},
        {planEvent("decision_recorded", {{"item_id", "item-1"}, {"decision", "accepted"}}), "opaque"},
        {planEvent("decision_recorded", {{"item_id", "item-1"}, {"decision", "postponed"}}),
         "dental_core_plan_decision_invalid"},
        {planEvent("decision_recorded", {{"item_id", "item-1"}, {"decision", "Accepted"}}), "dental_core_token_invalid"},
        {planEvent("bill_linked", {{"item_id", "item-1"}}), "dental_core_field_invalid"},
        {planEvent("bill_linked", {{"item_id", "item-1"}, {"linked_resource_id", "bill-9"}}), "opaque"},
        {planEvent("item_entered_in_error", {{"item_id", "item-1"}, {"references_event_id", "ev-1"}}), "opaque"},
        {planEvent("item_split", {{"title", 5}}), "dental_core_field_invalid"},  // present fields still count
        {planEvent("item_split", {}), "unsupported"},
        // Procedures.
        {procedure(), "opaque"},
        {tombstoneless(procedure(), {{"tooth_fdi", absent()}}), "dental_core_procedure_tooth_invalid"},
        {tombstoneless(procedure(), {{"tooth_fdi", 19}}), "dental_core_procedure_tooth_invalid"},
        {tombstoneless(procedure(), {{"performed_at", "2024-05-01T09:30:00.000Z"}}), "dental_core_timestamp_invalid"},
        {tombstoneless(procedure(), {{"performed_at", "2024-05-01T09:30:00Z"}}), "dental_core_timestamp_invalid"},
        {tombstoneless(procedure("entered_in_error"), {{"tooth_fdi", absent()}, {"references_event_id", "ev-1"}}),
         "opaque"},
        {procedure("entered_in_error"), "dental_core_field_invalid"},
        // Plan snapshots.
        {snapshot(), "opaque"},
        {snapshot({{"pdf_sha256", kHash}}), "dental_core_plan_snapshot_pdf_invalid"},
        {snapshot({{"pdf_sha256", kHash}, {"pdf_media_relative_reference", "plans/p1.PDF"}, {"pdf_byte_size", 10}}),
         "opaque"},
        {snapshot({{"pdf_sha256", kHash}, {"pdf_media_relative_reference", "plans/p1.png"}, {"pdf_byte_size", 10}}),
         "dental_core_plan_snapshot_pdf_invalid"},
        {snapshot({{"pdf_sha256", kHash}, {"pdf_media_relative_reference", "plans/../p1.pdf"}, {"pdf_byte_size", 10}}),
         "dental_core_media_reference_invalid"},
        {snapshot({{"pdf_sha256", kHash}, {"pdf_media_relative_reference", "plans/p1.pdf"}, {"pdf_byte_size", 0}}),
         "dental_core_plan_snapshot_pdf_invalid"},
        {snapshot({{"plan_version", 0}}), "dental_core_plan_snapshot_version_invalid"},
        {snapshot({{"generated_at", kStamp}, {"plan_version", 3}, {"patient_name", "A. Rao"}}), "opaque"},
        {tombstoneless(snapshot(), {{"plan_root_hash", absent()}}), "dental_core_field_invalid"},
        // Images.
        {image(), "opaque"},
        {tombstoneless(image(), {{"teeth", JsonArray{11, 21}}}), "opaque"},
        {tombstoneless(image(), {{"teeth", JsonArray{18, 11}}}), "opaque"},
        {tombstoneless(image(), {{"teeth", JsonArray{21, 11}}}), "dental_core_image_tooth_invalid"},
        {tombstoneless(image(), {{"teeth", JsonArray{11, 11}}}), "dental_core_image_tooth_invalid"},
        {tombstoneless(image(), {{"teeth", JsonArray{19}}}), "dental_core_image_tooth_invalid"},
        {tombstoneless(image(), {{"teeth", JsonArray{"11"}}}), "dental_core_value_invalid"},
        {tombstoneless(image(), {{"camera_model", "X"}}), "dental_core_image_field_invalid"},
        {tombstoneless(image(), {{"mime_type", "image/gif"}}), "dental_core_image_mime_invalid"},
        {tombstoneless(image(), {{"width", 0}}), "dental_core_image_dimension_invalid"},
        {tombstoneless(image(), {{"width", 16'385}}), "dental_core_image_dimension_invalid"},
        {tombstoneless(image(), {{"byte_size", 15'728'641}}), "dental_core_image_dimension_invalid"},
        {tombstoneless(image(), {{"media_relative_reference", "/abs/img.jpg"}}), "dental_core_media_reference_invalid"},
        {tombstoneless(image(), {{"media_relative_reference", "c:/img.jpg"}}), "dental_core_media_reference_invalid"},
        {tombstoneless(image(), {{"acquisition_source", "scanner"}}), "dental_core_image_acquisition_source_invalid"},
        {tombstoneless(image(), {{"captured_at", kStamp}}), "opaque"},
        {tombstoneless(image(), {{"captured_at", "2024-05-01T09:30:00Z"}}), "dental_core_image_captured_at_invalid"},
        {tombstoneless(image(), {{"display_name", " Bitewing"}}), "dental_core_image_name_invalid"},
        {tombstoneless(image(), {{"note", QString(513, u'n')}}), "dental_core_image_note_invalid"},
        {image("corrected"), "dental_core_field_invalid"},
        {tombstoneless(image("corrected"), {{"references_event_id", "img-0"}}), "opaque"},
        // Findings.
        {finding(), "finding"},
        {finding({{"event_kind", "resolved"}}), "dental_core_finding_event_kind_mismatch"},
        {finding({{"finding_kind", "abfraction"}}), "unsupported"},
        {finding({{"tooth_fdi", 11}}), "dental_finding_surface_impossible"},
        // Envelope values the reader is told.
        {with(finding(), {{"schema_version", 2}}), "unsupported"},
        {with(finding(), {{"schema_name", "Dental.Finding"}}), "dental_core_schema_name_invalid"},
        {with(finding(), {{"event_kind", "Added"}}), "dental_core_event_kind_invalid"},
        {with(finding(), {{"schema_version", 0}}), "dental_core_schema_version_invalid"},
        {with(finding(), {{"schema_name", "dental.chart_note.v1"}}), "unsupported"},
    };
    for (const auto& [doc, expected] : cases)
        EXPECT_EQ(readerCode(doc), expected) << SyncCanonicalJson::encode(JsonValue(doc)).toStdString();
}

// Admission lets through what it does not know but is strict about where a record belongs. An
// unknown finding_kind is admitted, yet a core schema under another module is refused even when
// the record is opaque. Broken payload rules come out as dental_core_value_malformed, not as the
// reader's own code.
TEST(DentalCoreInboundAdmission, RecordsAdmittedAndRefused)
{
    // A plan_created without a title passes once it is a tombstone, as its empty payload is not
    // read. Its scope is still compared, so a patient scope on it is refused.
    const auto tombstone = [](JsonObject doc) {
        doc.insert(QStringLiteral("payload"), JsonObject{});
        doc.insert(QStringLiteral("deleted_at"), kStamp);
        return doc;
    };
    // The extra key sits on the envelope, not in the payload. An opaque record does not escape the
    // payload rules: the image with teeth 21, 11 is refused with or without it.
    const auto unsupported = [](JsonObject doc) {  // a key the codec does not know makes the record opaque
        doc.insert(QStringLiteral("x_future"), 1);
        return doc;
    };
    // plan_created without a title is admitted at schema_version 2, because that version is not
    // read, and plan_archived may carry a numeric title since its kind is unknown. In the last row
    // the text "one" as schema_version already stops the decoding, so the code is the codec's.
    const std::pair<JsonObject, const char*> cases[] = {
        {finding(), "admitted"},
        {image(), "admitted"},
        {procedure(), "admitted"},
        {snapshot(), "admitted"},
        {planEvent("plan_created", {{"title", "Upper arch"}}), "admitted"},
        // Foreign modules may not carry a core schema, typed or not.
        {with(finding(), {{"module_id", "dental.relationships"}}), "dental_core_schema_module_mismatch"},
        {unsupported(with(finding(), {{"module_id", "dental.relationships"}})), "dental_core_schema_module_mismatch"},
        {with(finding(), {{"module_id", "dental.finance"}}), "dental_core_schema_module_mismatch"},
        // Later versions, unknown kinds and other schemas of the module are kept unread.
        {with(planEvent("plan_created", {}), {{"schema_version", 2}}), "admitted"},
        {with(planEvent("plan_archived", {{"title", 5}}), {}), "admitted"},
        {with(finding(), {{"schema_name", "dental.chart_note.v1"}}), "admitted"},
        {unsupported(with(finding(), {{"module_id", "dental.lab"}, {"schema_name", "dental.lab_note.v1"}})), "admitted"},
        // Identity and scope (as far as the envelope codec lets them through).
        {with(finding(), {{"scope_type", "treatment_plan"}}), "dental_core_patient_scope_mismatch"},
        {tombstone(with(planEvent("plan_created", {}), {{"scope_type", "patient"}, {"scope_id", kPatient}})),
         "dental_core_treatment_plan_scope_mismatch"},
        {withPayload(planEvent("plan_created", {{"title", "Upper arch"}}), {{"plan_id", "plan-2"}}),
         "dental_core_treatment_plan_scope_mismatch"},
        {with(snapshot(), {{"scope_type", "patient"}, {"scope_id", kPatient}}), "dental_core_treatment_plan_scope_mismatch"},
        {withPayload(finding(), {{"patient_id", "P000999"}}), "dental_core_patient_identity_mismatch"},
        // A tombstone is not read; a live record whose payload breaks a rule is refused as one.
        {tombstone(finding()), "admitted"},
        {tombstone(planEvent("plan_created", {})), "admitted"},
        {withPayload(procedure(), {{"tooth_fdi", absent()}}), "dental_core_value_malformed"},
        {withPayload(image(), {{"teeth", JsonArray{21, 11}}}), "dental_core_value_malformed"},
        {unsupported(withPayload(image(), {{"teeth", JsonArray{21, 11}}})), "dental_core_value_malformed"},
        {withPayload(planEvent("decision_recorded", {{"item_id", "item-1"}}), {{"decision", "maybe"}}),
         "dental_core_value_malformed"},
        {withPayload(finding(), {{"finding_kind", "abfraction"}}), "admitted"},
        // Records of other families are not the core check's to answer.
        {envelope("dental.operatories", "dental.operatory.v1", "configured", "clinic", kTenant, "op-1", {}), "admitted"},
        {with(finding(), {{"schema_version", "one"}}), "malformed:clinical_resource_schema_version_invalid"},
    };
    for (const auto& [doc, expected] : cases)
        EXPECT_EQ(admit(doc), expected) << SyncCanonicalJson::encode(JsonValue(doc)).toStdString();

    // Handed a failed decode directly, the check answers with its own envelope code and does not
    // pass on the codec's.
    EXPECT_EQ(DentalCoreInboundAdmission::validateDecoded(ClinicalResourceDecodeResult::malformed(
                  QStringLiteral("clinical_resource_json_invalid"))),
              QStringLiteral("dental_core_envelope_invalid"));
}

TEST(DentalCoreInboundAdmission, IdentityAndScopeOfTypedEnvelopes)
{
    // The envelope codec already refuses most of these; the check holds them for every caller
    // that hands it an envelope.
    const ClinicalResourceEnvelope live = decode(finding()).envelope();
    // Every case starts from a fresh copy of the admitted finding, so a change in one cannot reach
    // the next. The tombstone step empties the payload, which leaves only envelope values to
    // refuse. validate() returns no value for an admitted envelope, and value_or turns that into
    // text.
    const auto changed = [&live](const std::function<void(ClinicalResourceEnvelope&)>& change, bool tomb = false) {
        ClinicalResourceEnvelope e = live;
        change(e);
        if (tomb) {
            e.payload = JsonObject();
            e.deletedAt = e.recordedAt;
        }
        return DentalCoreInboundAdmission::validate(e).value_or(QStringLiteral("admitted")).toStdString();
    };
    using E = ClinicalResourceEnvelope;
    EXPECT_EQ(changed([](E&) {}), "admitted");
    EXPECT_EQ(changed([](E& e) { e.patientId = QString(); }), "dental_core_patient_identity_missing");
    EXPECT_EQ(changed([](E& e) { e.patientId = QString(); }, true), "dental_core_patient_identity_missing");
    EXPECT_EQ(changed([](E& e) { e.scope.type = ClinicalResourceScopeType::clinic; }), "dental_core_scope_invalid");
    // An empty scope id counts as an invalid scope, not as a mismatch with the patient, so it has
    // to be tested before the two ids are compared.
    EXPECT_EQ(changed([](E& e) { e.scope.id.clear(); }, true), "dental_core_scope_invalid");
    EXPECT_EQ(changed([](E& e) { e.scope.id = QStringLiteral("P000999"); }), "dental_core_patient_scope_mismatch");
    EXPECT_EQ(changed([](E& e) { e.scope.id = QStringLiteral("P000999"); }, true), "dental_core_patient_scope_mismatch");
    // Patient id and scope move together and agree with each other; just the payload still says
    // P000123. The case depends on the payload, so it has no tombstone form.
    EXPECT_EQ(changed([](E& e) { e.patientId = QStringLiteral("P000999"); e.scope.id = QStringLiteral("P000999"); }),
              "dental_core_patient_identity_mismatch");
    EXPECT_EQ(changed([](E& e) { e.moduleId = QStringLiteral("dental.imaging_advanced"); }),
              "dental_core_schema_module_mismatch");
    // An unknown event kind is let through before the patient id matters, so the empty id that is
    // refused above passes here.
    EXPECT_EQ(changed([](E& e) { e.eventKind = QStringLiteral("annotated"); e.patientId = QString(); }), "admitted");
}

TEST(DentalCoreInboundAdmission, TheChainAsksTheCoreCheckFirst)
{
    // The finding claims the finance module. Getting the core code back shows that the core check
    // answers before any later one in the chain.
    EXPECT_EQ(DentalClinicalResourceReaders::validateDecoded(decode(with(finding(), {{"module_id", "dental.finance"}}))),
              QStringLiteral("dental_core_schema_module_mismatch"));
    EXPECT_EQ(DentalClinicalResourceReaders::validateDecoded(decode(withPayload(procedure(), {{"tooth_fdi", 99}}))),
              QStringLiteral("dental_core_value_malformed"));
    // nullopt means that the whole chain raised no objection, not just the core check.
    EXPECT_EQ(DentalClinicalResourceReaders::validateDecoded(decode(finding())), std::nullopt);
}

TEST(DentalCoreResourceTypes, ValueResultsCompareByTheirCanonicalValue)
{
    using R = DentalCoreValueDecodeResult;
    const auto read = [](const JsonObject& doc) {
        return DentalCoreResourceTypes::decodeReaderValue(doc.value(QStringLiteral("event_kind")),
                                                          doc.value(QStringLiteral("payload")),
                                                          doc.value(QStringLiteral("schema_name")).toString(), 1);
    };
    // The same payload with its keys in another order is the same value.
    JsonObject reordered;
    const JsonObject payload = snapshot().value(QStringLiteral("payload")).toObject();
    for (auto it = payload.members().rbegin(); it != payload.members().rend(); ++it)
        reordered.insert(it->first, it->second);
    const R a = read(snapshot());
    const R b = read(withPayload(snapshot(), {}));
    EXPECT_EQ(a, b);
    // Keys are sorted at both levels: event_kind comes before payload, and included_item_ids
    // before plan_id. The text holds the schema, version and event kind as well, so the same
    // payload under another kind gives another value.
    EXPECT_EQ(a.canonicalValue(),
              QStringLiteral("{\"event_kind\":\"generated\",\"payload\":{\"included_item_ids\":[\"item-1\",\"item-2\"],"
                             "\"plan_id\":\"plan-1\",\"plan_root_hash\":\"")
                  + kHash + QStringLiteral("\"},\"schema_name\":\"dental.plan_snapshot.v1\",\"schema_version\":1}"));
    EXPECT_EQ(DentalCoreResourceTypes::decodeReaderValue(JsonValue(QStringLiteral("generated")), JsonValue(reordered),
                                                         QStringLiteral("dental.plan_snapshot.v1"), 1),
              a);
    // plan_version 2 is a valid value, so both results are opaque and differ in content alone.
    EXPECT_FALSE(a == read(withPayload(snapshot(), {{"plan_version", 2}})));
    // An unknown kind of the same content is not the same value as the read one.
    EXPECT_FALSE(a == R::unsupported(a.schemaName(), 1, a.eventKind(), a.payload()));
    EXPECT_EQ(R::malformed(QStringLiteral("dental_core_field_invalid")).toString(),
              QStringLiteral("DentalCoreValueMalformed(dental_core_field_invalid)"));
    EXPECT_EQ(R::malformed(QStringLiteral("x")), R::malformed(QStringLiteral("x")));
    // The count is exact, so adding a plan event kind means changing it here too. An unknown
    // schema gives an empty list, not an error.
    EXPECT_EQ(DentalCoreResourceTypes::eventKindsFor(QStringLiteral("dental.plan_event.v1")).size(), 13);
    EXPECT_TRUE(DentalCoreResourceTypes::eventKindsFor(QStringLiteral("dental.chart_note.v1")).isEmpty());
}
