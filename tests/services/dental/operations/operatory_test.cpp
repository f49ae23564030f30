// Operatory payloads (id, name, equipment tags, weekly availability, maintenance windows) and
// the operations admission pattern as operatory records meet it.

#include "services/dental/dental_resource_envelopes.h"

#include "runtime/format_error.h"
#include "services/dental/operations/operatory_admission.h"
#include "services/dental/operations/operatory_codec.h"
#include "support/thrown_message.h"

#include <QHash>
#include <gtest/gtest.h>

using namespace dental_envelopes;

namespace {

// Nothing is checked here, so a test can ask for weekday 8 or an end before its start. Minutes
// count from midnight: 540 is 09:00.
JsonObject interval(int weekday, int start, int end)
{
    return JsonObject{{"weekday", weekday}, {"start_minute", start}, {"end_minute", end}};
}

// The default time range, 540 to 600, is 09:00 to 10:00. Rows about dates can leave it out, and
// rows about minutes keep the dates valid.
JsonObject block(const char* start, const char* end, int from = 540, int to = 600)
{
    return JsonObject{{"start_date", start}, {"end_date", end}, {"start_minute", from}, {"end_minute", to}};
}

// A valid payload with all six members. The tags are unsorted on purpose, and the two intervals,
// 09:00 to 13:00 and 14:00 to 18:00 on one weekday, leave a gap, so tests can reorder both lists
// without causing an overlap.
JsonObject payload()
{
    return JsonObject{{"id", "chair-1"},
                      {"name", "Chair 1 (window side)"},
                      {"active", true},
                      {"equipment_tags", JsonArray{"xray", "suction"}},
                      {"availability_blocks", JsonArray{interval(1, 540, 780), interval(1, 840, 1080)}},
                      {"maintenance_blocks", JsonArray{block("2024-06-01", "2024-06-02")}}};
}

// Works on its own copy, so the caller's object stays as it was. An existing key is replaced and a
// new one is added; members cannot be removed this way.
JsonObject change(JsonObject o, std::initializer_list<JsonObject::Member> members)
{
    for (const auto& [k, v] : members)
        o.insert(k, v);
    return o;
}

// Gives accepted or the refusal code, the form in which the table states its expectations.
std::string codeOf(const JsonValue& p)
{
    const OperatoryCodec::Result r = OperatoryCodec::decode(p);
    return r.accepted() ? "accepted" : r.code.toStdString();
}

// The index goes to the callback so that entries can be made distinct. Without that, a row meant
// to pass a length limit would hold duplicates as well.
JsonArray repeated(int n, const std::function<JsonValue(int)>& make)
{
    JsonArray a;
    for (int i = 0; i < n; ++i)
        a.append(make(i));
    return a;
}

// The record is op-rec-2 in clinic scope. Links in the tests point to op-rec-1 as its predecessor,
// and a link to op-rec-2 itself is used as a faulty one.
JsonObject record(const char* kind = "configured", JsonObject body = payload())
{
    return envelope("dental.operatories", "dental.operatory.v1", kind, "clinic", kTenant, "op-rec-2", std::move(body));
}

// Document in, admitted or a code out, so that decoding and admission are tested as one path.
std::string admit(const JsonObject& doc)
{
    return answer(&OperatoryAdmission::validateDecoded, doc).toStdString();
}

} // namespace

// Each list is tried at and beyond its limits: 32 tags pass and 33 fail, and 65 blocks are too
// many in either block list. The 65 availability intervals cycle through weekdays 1 to 7 at
// different minutes, from 0 to 5 up to 640 to 645, so neither overlap nor duplication can be the
// cause.
TEST(Operatory, PayloadRules)
{
    // One member short. The plural code, fields_invalid, belongs to a wrong number of members.
    JsonObject five = payload();
    five.remove(QStringLiteral("maintenance_blocks"));
    // The count stays at six but one name is unknown, which gives the singular code,
    // field_invalid.
    JsonObject renamed = payload();
    renamed.remove(QStringLiteral("name"));
    renamed.insert(QStringLiteral("label"), "Chair 1");
    // Names are limited to 120 bytes, not characters: 41 three-byte characters make 123. Intervals
    // exclude their end, so 540 to 600 and 600 to 660 only touch, while 540 to 601 overlaps the
    // second by a minute, in whichever order they are listed. An identical pair is called a
    // duplicate, not an overlap. Weekday is judged before minutes, as interval(8, 1440, 0) shows,
    // and a weekday of 1.0 is refused as a type. Maintenance blocks may overlap but not repeat,
    // and 30 February is no date.
    const std::pair<JsonValue, const char*> cases[] = {
        {payload(), "accepted"},
        {JsonArray{}, "dental_operatory_payload_shape_invalid"},
        {five, "dental_operatory_fields_invalid"},
        {renamed, "dental_operatory_field_invalid"},
        {change(payload(), {{"active", "yes"}}), "dental_operatory_types_invalid"},
        {change(payload(), {{"equipment_tags", "xray"}}), "dental_operatory_types_invalid"},
        {change(payload(), {{"id", "Chair-1"}}), "dental_operatory_id_invalid"},
        {change(payload(), {{"id", "-chair"}}), "dental_operatory_id_invalid"},
        {change(payload(), {{"id", "chair.1_a-b"}}), "accepted"},
        {change(payload(), {{"id", QString(64, u'c')}}), "accepted"},
        {change(payload(), {{"id", QString(65, u'c')}}), "dental_operatory_id_invalid"},
        {change(payload(), {{"name", QString(120, u'n')}}), "accepted"},
        {change(payload(), {{"name", QString(121, u'n')}}), "dental_operatory_name_invalid"},
        {change(payload(), {{"name", QString(41, QChar(0x0915))}}), "dental_operatory_name_invalid"},  // 123 bytes
        {change(payload(), {{"name", " Chair"}}), "dental_operatory_name_invalid"},
        {change(payload(), {{"name", "Chair\t1"}}), "dental_operatory_name_invalid"},
        {change(payload(), {{"equipment_tags", repeated(32, [](int i) { return QStringLiteral("t%1").arg(i); })}}),
         "accepted"},
        {change(payload(), {{"equipment_tags", repeated(33, [](int i) { return QStringLiteral("t%1").arg(i); })}}),
         "dental_operatory_equipment_tags_too_many"},
        {change(payload(), {{"equipment_tags", JsonArray{"xray", "xray"}}}), "dental_operatory_equipment_tag_duplicate"},
        {change(payload(), {{"equipment_tags", JsonArray{""}}}), "dental_operatory_equipment_tag_invalid"},
        {change(payload(), {{"equipment_tags", JsonArray{7}}}), "dental_operatory_equipment_tag_invalid"},
        {change(payload(), {{"availability_blocks", JsonArray{interval(1, 540, 600), interval(1, 600, 660)}}}), "accepted"},
        {change(payload(), {{"availability_blocks", JsonArray{interval(1, 540, 601), interval(1, 600, 660)}}}),
         "dental_operatory_availability_overlap"},
        {change(payload(), {{"availability_blocks", JsonArray{interval(1, 600, 660), interval(1, 540, 601)}}}),
         "dental_operatory_availability_overlap"},
        {change(payload(), {{"availability_blocks", JsonArray{interval(1, 540, 600), interval(1, 540, 600)}}}),
         "dental_operatory_availability_duplicate"},
        {change(payload(), {{"availability_blocks", JsonArray{interval(1, 540, 600), interval(2, 540, 600)}}}), "accepted"},
        {change(payload(), {{"availability_blocks", JsonArray{interval(7, 0, 1440)}}}), "accepted"},
        {change(payload(), {{"availability_blocks", JsonArray{interval(1, 1440, 1440)}}}),
         "dental_weekday_interval_minutes_invalid"},
        {change(payload(), {{"availability_blocks", JsonArray{interval(1, 0, 0)}}}), "dental_weekday_interval_minutes_invalid"},
        {change(payload(), {{"availability_blocks", JsonArray{interval(1, 600, 600)}}}),
         "dental_weekday_interval_minutes_invalid"},
        {change(payload(), {{"availability_blocks", JsonArray{interval(0, 540, 600)}}}),
         "dental_weekday_interval_weekday_invalid"},
        {change(payload(), {{"availability_blocks", JsonArray{interval(8, 1440, 0)}}}),
         "dental_weekday_interval_weekday_invalid"},
        {change(payload(), {{"availability_blocks",
                             JsonArray{JsonObject{{"weekday", 1.0}, {"start_minute", 540}, {"end_minute", 600}}}}}),
         "dental_weekday_interval_types_invalid"},
        {change(payload(), {{"availability_blocks", JsonArray{JsonObject{{"weekday", 1}, {"start_minute", 540}}}}}),
         "dental_weekday_interval_fields_invalid"},
        {change(payload(), {{"availability_blocks",
                             JsonArray{JsonObject{{"day", 1}, {"start_minute", 540}, {"end_minute", 600}}}}}),
         "dental_weekday_interval_field_invalid"},
        {change(payload(), {{"availability_blocks", repeated(65, [](int i) { return interval(i % 7 + 1, i * 10, i * 10 + 5); })}}),
         "dental_operatory_availability_too_many"},
        {change(payload(), {{"maintenance_blocks", JsonArray{block("2024-03-10", "2024-03-09")}}}),
         "dental_operatory_maintenance_block_dates_invalid"},
        {change(payload(), {{"maintenance_blocks", JsonArray{block("2024-02-30", "2024-03-01")}}}),
         "dental_operatory_maintenance_block_dates_invalid"},
        {change(payload(), {{"maintenance_blocks", JsonArray{block("2024-03-01", "2024-03-05", 600, 540)}}}),
         "dental_operatory_maintenance_block_minutes_invalid"},
        {change(payload(), {{"maintenance_blocks", JsonArray{block("2024-03-01", "2024-03-05"), block("2024-03-03", "2024-03-09")}}}),
         "accepted"},
        {change(payload(), {{"maintenance_blocks", JsonArray{block("2024-03-01", "2024-03-05"), block("2024-03-01", "2024-03-05")}}}),
         "dental_operatory_maintenance_duplicate"},
        {change(payload(), {{"maintenance_blocks", JsonArray{JsonObject{{"start_date", "2024-03-01"}, {"end_date", 20240302},
                                                                        {"start_minute", 0}, {"end_minute", 60}}}}}),
         "dental_operatory_maintenance_block_types_invalid"},
        {change(payload(), {{"maintenance_blocks", repeated(65, [](int i) {
                                 // Days run from 01 to 28 and then start over, so every date
                                 // exists. The minutes i to i + 1 keep repeated days apart: entry
                                 // 0 and entry 28 both start on 2024-01-01 but cover 0 to 1 and 28
                                 // to 29. The length of the list is the only thing wrong.
                                 return block(QStringLiteral("2024-01-%1").arg(i % 28 + 1, 2, 10, QChar(u'0')).toLatin1().constData(),
                                              "2024-12-31", i, i + 1);
                             })}}),
         "dental_operatory_maintenance_too_many"},
    };
    // Prints the first 160 characters of the payload on a mismatch, because the rows are not
    // named.
    for (const auto& [p, expected] : cases)
        EXPECT_EQ(codeOf(p), expected) << SyncCanonicalJson::encode(p).left(160).toStdString();
}

// Decoding sorts the lists, so equality, hash and canonical text all ignore the order in which a
// client sent them.
TEST(Operatory, ListsAreSortedSoOrderDoesNotMatter)
{
    const Operatory a = *OperatoryCodec::decode(payload()).operatory;
    // Same content as the first payload with tags and intervals swapped round.
    const Operatory b = *OperatoryCodec::decode(change(
        payload(), {{"equipment_tags", JsonArray{"suction", "xray"}},
                    {"availability_blocks", JsonArray{interval(1, 840, 1080), interval(1, 540, 780)}}})).operatory;
    EXPECT_EQ(a.equipmentTags(), (QStringList{"suction", "xray"}));
    EXPECT_EQ(a, b);
    // Values that compare equal have to share a hash to work as keys in a QHash.
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_EQ(a.canonicalJson(), b.canonicalJson());
    // Spells out the stored form in full: member names sorted at every level, no spaces, intervals
    // by start minute within the weekday. A change to this text would alter whatever is compared
    // or hashed by it.
    EXPECT_EQ(a.canonicalJson(),
              u"{\"active\":true,\"availability_blocks\":[{\"end_minute\":780,\"start_minute\":540,\"weekday\":1},"
              u"{\"end_minute\":1080,\"start_minute\":840,\"weekday\":1}],\"equipment_tags\":[\"suction\",\"xray\"],"
              u"\"id\":\"chair-1\",\"maintenance_blocks\":[{\"end_date\":\"2024-06-02\",\"end_minute\":600,"
              u"\"start_date\":\"2024-06-01\",\"start_minute\":540}],\"name\":\"Chair 1 (window side)\"}");
    // The written form reads back to the same value.
    EXPECT_EQ(*OperatoryCodec::decode(a.toJson()).operatory, a);
    // Differs in the active flag alone, so that flag must be part of equality.
    const Operatory other = *OperatoryCodec::decode(change(payload(), {{"active", false}})).operatory;
    EXPECT_FALSE(a == other);
    // The constructor applies the id rule as well and throws the same code that decoding reports,
    // so a value with a capital letter in its id cannot be made by going round the codec.
    EXPECT_EQ(thrownMessage<FormatError>([] { Operatory(QStringLiteral("Chair"), QStringLiteral("Chair")); }),
              u"dental_operatory_id_invalid");
}

// Follows a record through its events: a configured one has no links, a correction and an archive
// each name their predecessor, and a deleted one has an empty payload. The rows then break one
// condition at a time.
TEST(Operatory, AdmissionOfRecords)
{
    const JsonObject inactive = change(payload(), {{"active", false}});
    // Archiving uses supersedes_id, and the same id has to appear in reference_ids. The inactive
    // payload is needed too; with an active one the record is refused.
    const JsonObject archived = with(record("archived", inactive), {{"supersedes_id", "op-rec-1"},
                                                                     {"reference_ids", JsonArray{"op-rec-1"}}});
    // A correction uses correction_of_id in place of supersedes_id, and setting both is refused.
    // Its payload stays active.
    const JsonObject corrected = with(record("corrected"), {{"correction_of_id", "op-rec-1"},
                                                             {"reference_ids", JsonArray{"op-rec-1"}}});
    // A tombstone made from the archive: payload emptied, deleted_at set, kind and links kept. It
    // is the base for the rows on deletion.
    const JsonObject deleted = with(archived, {{"payload", JsonObject{}}, {"deleted_at", "2024-05-02T00:00:00.000000Z"}});
    // A correction must reference exactly the record it corrects: a second reference fails, and so
    // does pointing to itself. A tombstone keeps both of its links or neither, so dropping only
    // reference_ids is refused, and without links its kind may not be corrected. The actor id is
    // limited by bytes: 42 three-byte characters make 126 and pass. Unlike a role bundle, a
    // configured record without links cannot be a tombstone here.
    const std::pair<JsonObject, const char*> cases[] = {
        {record(), "admitted"},
        {record("configured", change(payload(), {{"id", "Chair-1"}})), "dental_operatory_id_invalid"},
        {with(record(), {{"reference_ids", JsonArray{"op-rec-1"}}}), "dental_operatory_initial_links_invalid"},
        {corrected, "admitted"},
        {with(corrected, {{"reference_ids", JsonArray{"op-rec-1", "op-rec-0"}}}), "dental_operatory_correction_links_invalid"},
        {with(corrected, {{"correction_of_id", "op-rec-2"}, {"reference_ids", JsonArray{"op-rec-2"}}}),
         "dental_operatory_correction_links_invalid"},
        {with(corrected, {{"supersedes_id", "op-rec-1"}}), "dental_operatory_correction_links_invalid"},
        {archived, "admitted"},
        {with(record("archived"), {{"supersedes_id", "op-rec-1"}, {"reference_ids", JsonArray{"op-rec-1"}}}),
         "dental_operatory_archive_must_be_inactive"},
        {with(archived, {{"reference_ids", JsonValue()}}), "dental_operatory_archive_links_invalid"},
        {with(archived, {{"correction_of_id", "op-rec-1"}}), "dental_operatory_archive_links_invalid"},
        {deleted, "admitted"},
        // As deletion scrubs it (and a delete event carries it): no links at all.
        {with(deleted, {{"supersedes_id", JsonValue()}, {"reference_ids", JsonValue()}}), "admitted"},
        {with(deleted, {{"reference_ids", JsonValue()}}), "dental_operatory_tombstone_lifecycle_invalid"},
        {with(deleted, {{"supersedes_id", JsonValue()}, {"reference_ids", JsonValue()}, {"event_kind", "corrected"}}),
         "dental_operatory_tombstone_lifecycle_invalid"},
        {with(deleted, {{"payload", JsonObject{{"name", "x"}}}}), "dental_operatory_tombstone_payload_invalid"},
        {with(record("configured", {}), {{"deleted_at", "2024-05-02T00:00:00.000000Z"}}),
         "dental_operatory_tombstone_lifecycle_invalid"},
        {with(record(), {{"patient_id", "P-12"}}), "dental_operatory_patient_link_forbidden"},
        {with(record(), {{"root_resource_id", "op-rec-0"}}), "dental_operatory_patient_link_forbidden"},
        // 43 three-byte characters are 129 bytes: over this family's bound, though 43 code points.
        {with(record(), {{"actor_user_id", QString(43, QChar(0x0915))}}), "dental_operatory_envelope_invalid"},
        {with(record(), {{"actor_user_id", QString(42, QChar(0x0915))}}), "admitted"},
        // Rows this device cannot type.
        {with(record(), {{"module_id", "dental.providers"}}), "dental_operatory_module_mismatch"},
        {with(record(), {{"schema_version", 2}}), "dental_operatory_schema_unavailable"},
        {with(record(), {{"event_kind", "renamed"}}), "dental_operatory_event_kind_invalid"},
        {with(record(), {{"schema_name", "dental.operatory_photo.v1"}}), "admitted"},
        {with(record(), {{"scope_type", "provider"}, {"scope_id", "dr-a"}}), "dental_operatory_clinic_scope_invalid"},
    };
    // A longer excerpt than for payloads, since the envelope's members are printed too.
    for (const auto& [doc, expected] : cases)
        EXPECT_EQ(admit(doc), expected) << SyncCanonicalJson::encode(JsonValue(doc)).left(200).toStdString();
    // A record of another module counts as unsupported, which is a separate outcome from the
    // refusal code checked in the table.
    EXPECT_EQ(kindOf(with(record(), {{"module_id", "dental.providers"}})), u"unsupported");

    // The typed check alone: the clinic scope and the module are its own rules too.
    ClinicalResourceEnvelope e = decode(record()).envelope();
    // The envelope is altered after decoding, so the decoder never sees the foreign scope id and
    // validateEnvelope has to find it alone.
    e.scope.id = QStringLiteral("clinic-tenant-2");
    EXPECT_EQ(OperatoryAdmission::validateEnvelope(e), u"dental_operatory_clinic_scope_invalid");
    // Decoding afresh undoes the scope change, so the next expectation depends on the module
    // alone.
    e = decode(record()).envelope();
    e.moduleId = QStringLiteral("dental.providers");
    // The code differs from the table's module_mismatch for the same module, because this call
    // skips the step that reports it. Callers that compare codes have to know which entry point
    // they used.
    EXPECT_EQ(OperatoryAdmission::validateEnvelope(e), u"dental_operatory_schema_unavailable");
    // A result that is already malformed has no envelope to judge, and admission must answer it
    // with a false value.
    EXPECT_FALSE(OperatoryAdmission::validateDecoded(ClinicalResourceDecodeResult::malformed(QStringLiteral("x"))));
}
