// Screening batches and their entry events: the payload codecs' accepted and refused payloads
// with their codes, and the envelope rules of the admission (clinic scope, the record graph,
// corrections and retractions, tombstones).

#include "services/dental/dental_resource_envelopes.h"

#include "services/dental/specialty/screening_batch_admission.h"
#include "services/dental/specialty/screening_batch_codec.h"
#include "services/dental/specialty/screening_entry_event_codec.h"

#include <gtest/gtest.h>

using namespace dental_envelopes;

namespace {

// Shared by the default entry and the entry event, both of which need a UUID here. The batch id,
// by contrast, may be a plain identifier such as "batch-1".
const char* kEntry = "0b7e4f2a-1c3d-4e5f-9a6b-7c8d9e0f1a2b";

// With the default argument two calls give the same entry_id. Rows that need one entry can ignore
// this; the duplicate row relies on it, pairing two such entries whose states differ.
JsonObject entry(const QString& id = QString::fromLatin1(kEntry))
{
    return JsonObject{{"entry_id", id}, {"state", "staged"}, {"age_years", 7}, {"decayed_teeth_seen", false}};
}

// Removing a key and setting it to null must stay distinct, because the codecs answer differently.
// For a matched event, a removed patient_creation_consent gives
// screening_entry_matching_consent_required, while a null one gives
// screening_entry_consent_invalid.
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

// The index is padded with zeros to twelve digits, so i = 1 ends in 000000000001 and the whole
// remains a well-formed UUID. Since the ids are distinct, a list of 129 entries can be refused
// only for its count and not for a duplicate.
JsonArray entries(int n)
{
    JsonArray list;
    for (int i = 0; i < n; ++i)
        list.append(entry(QStringLiteral("0b7e4f2a-1c3d-4e5f-9a6b-%1").arg(i, 12, 10, QChar(u'0'))));
    return list;
}

// Two entries, numbered 0 and 1, which the typed checks at the end of the payload test count on.
JsonObject batch()
{
    return JsonObject{{"site", "Government school, Ward 4"}, {"screened_on", "2024-05-01"}, {"entries", entries(2)}};
}

// Both consents are true because the state "matched" demands them. The time carries six fractional
// digits even though they are all zero: entry events require that form, whereas the orthodontic
// events refuse it.
JsonObject matched()
{
    return JsonObject{{"batch_id", "batch-1"},
                      {"entry_id", kEntry},
                      {"state", "matched"},
                      {"occurred_at", "2024-05-02T10:00:00.000000Z"},
                      {"patient_matching_consent", true},
                      {"patient_creation_consent", true}};
}

// The two codecs return separate result types, hence one helper for each. Both use the word
// "accepted" in place of a code, so their tables read alike.
std::string batchCode(const JsonValue& p)
{
    const ScreeningBatchPayloadResult r = ScreeningBatchCodec::decode(p);
    return r.accepted() ? "accepted" : r.code->toStdString();
}

std::string entryCode(const JsonValue& p)
{
    const ScreeningEntryEventPayloadResult r = ScreeningEntryEventCodec::decode(p);
    return r.accepted() ? "accepted" : r.code->toStdString();
}

// The resource id "batch-1" is the same one that matched() names as its batch and entryRecord() as
// its parent. Changing it in one place would break the record graph that the admission compares.
JsonObject batchRecord(JsonObject payload = batch())
{
    return envelope("dental.paediatric", "dental.screening_batch.v1", "recorded", "clinic", kTenant, "batch-1",
                    std::move(payload));
}

// Parent and root both name the batch in the payload, which is what a plain event needs. The
// record's own id is "ev-2"; corrections below point to "ev-1", and the rows that point to "ev-2"
// are refused for referring to themselves.
JsonObject entryRecord(const char* kind = "recorded", JsonObject payload = matched())
{
    return with(envelope("dental.paediatric", "dental.screening_entry_event.v1", kind, "clinic", kTenant, "ev-2",
                         std::move(payload)),
                {{"parent_resource_id", "batch-1"}, {"root_resource_id", "batch-1"}});
}

// Goes through the decoded form, so a document that is not read as a typed record is passed over
// and also comes back as "admitted". Rules for envelopes that decoding would not produce need
// validateEnvelope instead.
std::string admit(const JsonObject& doc)
{
    return answer(&ScreeningBatchAdmission::validateDecoded, doc).toStdString();
}

} // namespace

TEST(ScreeningBatch, BatchPayloadRules)
{
    // Rows with two faults fix the order of the checks. At the top level display_name is refused
    // before unknown keys, even when its value is null; within an entry the state is judged first,
    // so a name beside the state "x" answers with the state's code. Ages run up to 18 as whole
    // numbers: 18 passes, while 19, -1 and 12.0 do not. Two entries with one id are duplicates
    // even if their states differ.
    const struct {
        JsonValue payload;
        const char* expected;
    } cases[] = {
        {batch(), "accepted"},
        {change(batch(), {{"entries", entries(1)}}), "accepted"},
        {change(batch(), {{"entries", entries(128)}}), "accepted"},
        {change(batch(), {{"entries", entries(129)}}), "screening_batch_entry_count_invalid"},
        {change(batch(), {{"entries", JsonArray{}}}), "screening_batch_entry_count_invalid"},
        {change(batch(), {{"entries", absent()}}), "screening_batch_entry_count_invalid"},
        {JsonArray{}, "screening_batch_shape_invalid"},
        // A name at the top level is refused before the key set is looked at.
        {change(batch(), {{"display_name", JsonValue()}, {"colour", "red"}}), "screening_batch_display_name_forbidden"},
        {change(batch(), {{"colour", "red"}}), "screening_batch_field_unknown"},
        {change(batch(), {{"site", " Ward 4"}}), "screening_batch_site_invalid"},
        {change(batch(), {{"site", absent()}}), "screening_batch_site_invalid"},
        {change(batch(), {{"site", QString(257, u's')}}), "screening_batch_site_invalid"},
        {change(batch(), {{"screened_on", "2024-02-30"}}), "screening_batch_screened_on_invalid"},
        {change(batch(), {{"screened_on", "2024-5-1"}}), "screening_batch_screened_on_invalid"},
        {change(batch(), {{"entries", JsonArray{"x"}}}), "screening_batch_entry_shape_invalid"},
        {change(batch(), {{"entries", JsonArray{change(entry(), {{"age", 4}})}}}), "screening_batch_entry_field_unknown"},
        {change(batch(), {{"entries", JsonArray{change(entry(), {{"entry_id", "child-1"}})}}}),
         "screening_batch_entry_id_invalid"},
        {change(batch(), {{"entries", JsonArray{change(entry(), {{"state", "Matched"}})}}}),
         "screening_batch_entry_state_invalid"},
        // In an entry, a name is found after its identifier and state.
        {change(batch(), {{"entries", JsonArray{change(entry(), {{"display_name", "Asha"}})}}}),
         "screening_batch_display_name_forbidden"},
        {change(batch(), {{"entries", JsonArray{change(entry(), {{"display_name", "Asha"}, {"state", "x"}})}}}),
         "screening_batch_entry_state_invalid"},
        {change(batch(), {{"entries", JsonArray{change(entry(), {{"age_years", 18}, {"state", "discarded"}})}}}),
         "accepted"},
        {change(batch(), {{"entries", JsonArray{change(entry(), {{"age_years", 19}})}}}), "screening_batch_age_years_invalid"},
        {change(batch(), {{"entries", JsonArray{change(entry(), {{"age_years", -1}})}}}), "screening_batch_age_years_invalid"},
        {change(batch(), {{"entries", JsonArray{change(entry(), {{"age_years", 12.0}})}}}),
         "screening_batch_age_years_invalid"},
        {change(batch(), {{"entries", JsonArray{change(entry(), {{"decayed_teeth_seen", absent()}})}}}),
         "screening_batch_decayed_teeth_seen_invalid"},
        {change(batch(), {{"entries", JsonArray{change(entry(), {{"decayed_teeth_seen", JsonValue()}})}}}),
         "screening_batch_decayed_teeth_seen_invalid"},
        {change(batch(), {{"entries", JsonArray{entry(), change(entry(), {{"state", "matched"}})}}}),
         "screening_batch_entry_id_duplicate"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(batchCode(c.payload), c.expected) << c.expected;

    const ScreeningBatchPayloadResult r = ScreeningBatchCodec::decode(batch());
    // Stops the test here on a refusal, since the lines below dereference the payload; the size is
    // asserted for the same reason before entries are taken by index.
    ASSERT_TRUE(r.accepted());
    EXPECT_EQ(r.payload->screenedOn, u"2024-05-01");
    ASSERT_EQ(r.payload->entries.size(), 2);
    // The second entry carries the suffix 1 because entries() numbers from 0. This also shows that
    // the payload's order survives decoding.
    EXPECT_EQ(r.payload->entries.at(1).entryId, u"0b7e4f2a-1c3d-4e5f-9a6b-000000000001");
    EXPECT_EQ(r.payload->entries.at(0).ageYears, 7);
}

TEST(ScreeningBatch, EntryEventPayloadRules)
{
    // Both consents are removed and not set to false: outside "matched" their mere presence is
    // refused, so a false value on a declined event gives screening_entry_consent_misplaced.
    const JsonObject declined =
        change(matched(), {{"state", "declined"}, {"patient_matching_consent", absent()}, {"patient_creation_consent", absent()}});
    // A consent is judged in steps. Null or "yes" is not a boolean and gives
    // screening_entry_consent_invalid; a proper false, or no value, on a matched event gives
    // screening_entry_matching_consent_required. The state "staged" is fine for an entry within a
    // batch but not for an event about it. Times need six fractional digits, so .000Z is refused
    // here.
    const struct {
        JsonValue payload;
        const char* expected;
    } cases[] = {
        {matched(), "accepted"},
        {declined, "accepted"},
        {change(declined, {{"state", "discarded"}, {"audited_reason", "duplicate entry"}}), "accepted"},
        {JsonValue(3), "screening_entry_event_shape_invalid"},
        {change(matched(), {{"display_name", "Asha"}, {"colour", 1}}), "screening_batch_display_name_forbidden"},
        {change(matched(), {{"colour", 1}}), "screening_entry_event_field_unknown"},
        // The batch id is an identifier, not necessarily a UUID; the entry id is a UUID.
        {change(matched(), {{"batch_id", " batch-1"}}), "screening_entry_event_identifier_invalid"},
        {change(matched(), {{"batch_id", absent()}}), "screening_entry_event_identifier_invalid"},
        {change(matched(), {{"entry_id", "entry-1"}}), "screening_entry_event_identifier_invalid"},
        {change(matched(), {{"state", "staged"}}), "screening_entry_state_invalid"},
        {change(matched(), {{"state", "lost"}}), "screening_entry_state_invalid"},
        {change(matched(), {{"occurred_at", "2024-05-02T10:00:00.000Z"}}), "screening_entry_occurred_at_invalid"},
        {change(matched(), {{"occurred_at", "2024-05-02T10:00:00Z"}}), "screening_entry_occurred_at_invalid"},
        {change(matched(), {{"occurred_at", "0000-05-02T10:00:00.000000Z"}}), "screening_entry_occurred_at_invalid"},
        {change(matched(), {{"patient_creation_consent", JsonValue()}}), "screening_entry_consent_invalid"},
        {change(matched(), {{"patient_matching_consent", "yes"}}), "screening_entry_consent_invalid"},
        {change(matched(), {{"audited_reason", JsonValue()}}), "screening_entry_audited_reason_invalid"},
        {change(matched(), {{"audited_reason", "late "}}), "screening_entry_audited_reason_invalid"},
        {change(matched(), {{"patient_creation_consent", absent()}}), "screening_entry_matching_consent_required"},
        {change(matched(), {{"patient_creation_consent", false}}), "screening_entry_matching_consent_required"},
        {change(declined, {{"patient_creation_consent", false}}), "screening_entry_consent_misplaced"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(entryCode(c.payload), c.expected) << c.expected;
}

TEST(ScreeningBatch, AdmissionOfRecords)
{
    // Corrections and retractions must say why. Their rows use this payload, and the same records
    // with plain matched() are refused with the causality code.
    const JsonObject reason = change(matched(), {{"audited_reason", "wrong child matched"}});
    // The inner call builds a valid correction of "ev-1"; the row's members are applied afterwards
    // and so override it. An empty list leaves the valid form, and each other row departs from it
    // in the members it names.
    const auto corrected = [&](std::initializer_list<JsonObject::Member> members, JsonObject payload) {
        return with(with(entryRecord("corrected", std::move(payload)), {{"correction_of_id", "ev-1"},
                                                                        {"reference_ids", JsonArray{"ev-1"}}}),
                    members);
    };
    // A retraction names its target in supersedes_id, a correction in correction_of_id, and in
    // both the target must be the sole entry of reference_ids. Carrying the other kind's field as
    // well is refused, which the last row of each group checks.
    const auto retracted = [&](std::initializer_list<JsonObject::Member> members, JsonObject payload) {
        return with(with(entryRecord("entered_in_error", std::move(payload)), {{"supersedes_id", "ev-1"},
                                                                               {"reference_ids", JsonArray{"ev-1"}}}),
                    members);
    };
    // Deleted records must have an empty payload and no graph links. A batch has none by default,
    // so this is valid as it stands; the entry event further down must first have its parent and
    // root set to null.
    const JsonObject tombstone = with(batchRecord({}), {{"deleted_at", kStamp}});
    // A batch is the root of its graph: its root may be left out or name itself, but "batch-0" is
    // refused, as are a parent and references. An entry event must agree with its payload: parent
    // and root "batch-2" match one another and are still refused, because the payload says
    // "batch-1".
    const struct {
        JsonObject doc;
        const char* expected;
    } cases[] = {
        {batchRecord(), "admitted"},
        {with(batchRecord(), {{"root_resource_id", "batch-1"}}), "admitted"},
        {batchRecord(change(batch(), {{"site", ""}})), "screening_batch_site_invalid"},
        {with(batchRecord(), {{"scope_type", "patient"}, {"scope_id", "P1001"}, {"patient_id", "P1001"}}),
         "screening_batch_clinic_scope_invalid"},
        {with(batchRecord(), {{"patient_id", "P1001"}}), "screening_batch_clinic_scope_invalid"},
        {with(batchRecord(), {{"root_resource_id", "batch-0"}}), "screening_batch_graph_invalid"},
        {with(batchRecord(), {{"parent_resource_id", "batch-0"}}), "screening_batch_graph_invalid"},
        {with(batchRecord(), {{"reference_ids", JsonArray{"x"}}}), "screening_batch_graph_invalid"},
        {entryRecord(), "admitted"},
        {entryRecord("recorded", change(matched(), {{"state", "staged"}})), "screening_entry_state_invalid"},
        {with(entryRecord(), {{"root_resource_id", JsonValue()}}), "screening_entry_graph_invalid"},
        {with(entryRecord(), {{"parent_resource_id", "batch-2"}, {"root_resource_id", "batch-2"}}),
         "screening_entry_graph_invalid"},
        {with(entryRecord(), {{"reference_ids", JsonArray{"ev-1"}}}), "screening_entry_graph_invalid"},
        {corrected({}, reason), "admitted"},
        {corrected({}, matched()), "screening_entry_correction_causality_invalid"},
        {corrected({{"reference_ids", JsonArray{"ev-0"}}}, reason), "screening_entry_correction_causality_invalid"},
        {corrected({{"reference_ids", JsonArray{"ev-1", "ev-0"}}}, reason), "screening_entry_correction_causality_invalid"},
        {corrected({{"correction_of_id", "ev-2"}, {"reference_ids", JsonArray{"ev-2"}}}, reason),
         "screening_entry_correction_causality_invalid"},
        {corrected({{"supersedes_id", "ev-1"}}, reason), "screening_entry_correction_causality_invalid"},
        {retracted({}, reason), "admitted"},
        {retracted({}, matched()), "screening_entry_eie_causality_invalid"},
        {retracted({{"reference_ids", JsonArray{"ev-0"}}}, reason), "screening_entry_eie_causality_invalid"},
        {retracted({{"supersedes_id", "ev-2"}, {"reference_ids", JsonArray{"ev-2"}}}, reason),
         "screening_entry_eie_causality_invalid"},
        {retracted({{"correction_of_id", "ev-1"}}, reason), "screening_entry_eie_causality_invalid"},
        {tombstone, "admitted"},
        {with(entryRecord("recorded", {}), {{"deleted_at", kStamp}, {"parent_resource_id", JsonValue()},
                                            {"root_resource_id", JsonValue()}}),
         "admitted"},
        {with(tombstone, {{"root_resource_id", "batch-1"}}), "screening_tombstone_invalid"},
        {with(batchRecord(JsonObject{{"site", "x"}}), {{"deleted_at", kStamp}}), "screening_tombstone_invalid"},
        {with(entryRecord("recorded", {}), {{"deleted_at", kStamp}}), "screening_tombstone_invalid"},
    };
    // The event kind is added to the message because many rows expect the same code, and it
    // separates recorded, corrected and retracted records in the output.
    for (const auto& c : cases)
        EXPECT_EQ(admit(c.doc), c.expected) << c.expected << " " << c.doc.value(QStringLiteral("event_kind")).toString().toStdString();

    // Envelopes the admission is handed directly, beyond what the envelope codec reads as typed
    // (it types batches of the kind "recorded" only, and refuses a clinic scope of another id).
    ClinicalResourceEnvelope e = decode(batchRecord()).envelope();
    // The envelope is decoded anew before each change below, so every answer belongs to a single
    // altered field and changes do not pile up.
    e.eventKind = QStringLiteral("corrected");
    EXPECT_EQ(ScreeningBatchAdmission::validateEnvelope(e), u"screening_batch_graph_invalid");
    e = decode(entryRecord()).envelope();
    e.scope.id = QStringLiteral("another-clinic");
    EXPECT_EQ(ScreeningBatchAdmission::validateEnvelope(e), u"screening_batch_clinic_scope_invalid");
    e = decode(batchRecord()).envelope();
    // The module id is part of what this admission recognises. An otherwise valid batch under
    // another module is refused as an unavailable schema instead of being passed over.
    e.moduleId = QStringLiteral("dental.orthodontic");
    EXPECT_EQ(ScreeningBatchAdmission::validateEnvelope(e), u"screening_schema_unavailable");
    e = decode(batchRecord()).envelope();
    // The two ways in differ for version 2: an envelope handed over directly is refused, while a
    // document with that version, tested further down, is admitted because it is not read as a
    // typed record.
    e.schemaVersion = 2;
    EXPECT_EQ(ScreeningBatchAdmission::validateEnvelope(e), u"screening_schema_unavailable");
    e = decode(entryRecord()).envelope();
    // Entry events know three kinds, recorded, corrected and entered_in_error, each with its own
    // graph rule. Another kind has a code of its own and does not fall back to one of those rules.
    e.eventKind = QStringLiteral("archived");
    EXPECT_EQ(ScreeningBatchAdmission::validateEnvelope(e), u"screening_entry_event_kind_invalid");
    // Records of other schemas, raw records and malformed ones are not this check's.
    EXPECT_EQ(admit(with(batchRecord(), {{"schema_version", 2}})), "admitted");
    // A malformed result holds no envelope to judge, so the check must give an empty answer and
    // not a code of its own.
    EXPECT_FALSE(ScreeningBatchAdmission::validateDecoded(ClinicalResourceDecodeResult::malformed(QStringLiteral("x"))));
}
