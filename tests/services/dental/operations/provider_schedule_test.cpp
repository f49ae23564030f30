// Provider schedules: the payload (three interval lists, dated leave, time zone, version, the
// recording actor and instant) and how schedule records differ from the operations pattern.

#include "services/dental/dental_resource_envelopes.h"

#include "services/dental/operations/provider_schedule_admission.h"
#include "services/dental/operations/provider_schedule_codec.h"

#include <gtest/gtest.h>

using namespace dental_envelopes;

namespace {

// Both ends are minutes after midnight, so interval(1, 540, 1200) is weekday 1 from 09:00 to
// 20:00. Nothing is checked here, which lets the tests build intervals the codec must refuse.
JsonObject interval(int weekday, int start, int end)
{
    return JsonObject{{"weekday", weekday}, {"start_minute", start}, {"end_minute", end}};
}

// Dates go in as plain text, so a reversed range or an unknown kind can be built. A single day of
// leave has the same start and end date.
JsonObject leave(const char* kind, const char* start, const char* end)
{
    return JsonObject{{"kind", kind}, {"start_date", start}, {"end_date", end}};
}

// The valid base for the cases: all ten keys are present and well formed, so a case that alters
// one value is answered for that value alone. provider_id, actor_user_id and recorded_at also have
// to agree with the envelope that record() builds, or admission refuses the record.
JsonObject payload()
{
    return JsonObject{{"provider_id", "dr-a"},
                      {"timezone_id", "Asia/Kolkata"},
                      {"clinic_hours", JsonArray{interval(1, 540, 1200)}},
                      {"recurring_availability", JsonArray{interval(1, 600, 780)}},
                      {"breaks", JsonArray{interval(1, 780, 840)}},
                      {"leave_exceptions", JsonArray{leave("leave", "2024-06-10", "2024-06-14")}},
                      {"version", 3},
                      {"actor_user_id", "user-1"},
                      {"recorded_at", kStamp},
                      {"active", true}};
}

// The object comes in by value and is returned, so the caller's own stays as it was. Setting a key
// that is already there replaces its value: version 0 takes the place of 3 and the payload still
// has ten keys.
JsonObject change(JsonObject o, std::initializer_list<JsonObject::Member> members)
{
    for (const auto& [k, v] : members)
        o.insert(k, v);
    return o;
}

// Reduces a decode to one string, so accepted and refused payloads fit in the same table. A
// std::string compares by content with the const char* expectations.
std::string codeOf(const JsonValue& p)
{
    const ProviderScheduleCodec::Result r = ProviderScheduleCodec::decode(p);
    return r.accepted() ? "accepted" : r.code.toStdString();
}

// Fills weekdays 1 to 7 in turn and moves one hour later after each round, with half-hour slots,
// so no two overlap. For i = 63 this gives weekday 1 from 540 to 570, for i = 64 weekday 2 at the
// same time. A list of 65 is therefore refused for its length alone.
JsonArray intervals(int n)
{
    JsonArray a;
    for (int i = 0; i < n; ++i)
        a.append(interval(i % 7 + 1, (i / 7) * 60, (i / 7) * 60 + 30));
    return a;
}

// The entries share the start 2024-01-01 but each has its own end date, so none is a duplicate.
// Days stop at 28 because every month has that many: i = 27 ends on 2024-01-28, i = 28 on
// 2024-02-01 and i = 128 on 2024-05-17.
JsonArray leaves(int n)
{
    JsonArray a;
    // The Latin-1 byte array is a temporary that lasts until the append statement ends, so its
    // pointer is valid while leave() runs. Keeping constData() in a variable for a later statement
    // would leave it dangling.
    for (int i = 0; i < n; ++i)
        a.append(leave(i % 2 ? "leave" : "exception", "2024-01-01",
                       QStringLiteral("2024-%1-%2").arg(i / 28 + 1, 2, 10, QChar(u'0')).arg(i % 28 + 1, 2, 10, QChar(u'0'))
                           .toLatin1()
                           .constData()));
    return a;
}

// The scope id dr-a is the same as provider_id in payload(). A test breaks that link by changing
// one side only, through the body given here or through with() on the result.
JsonObject record(const char* kind = "configured", JsonObject body = payload())
{
    return envelope("dental.providers", "dental.provider_schedule.v1", kind, "provider", "dr-a", "sched-2", std::move(body));
}

// Unlike codeOf(), this starts from a whole record, so a fault in the envelope shows up too, as
// malformed: followed by the envelope's code.
std::string admit(const JsonObject& doc)
{
    return answer(&ProviderScheduleAdmission::validateDecoded, doc).toStdString();
}

} // namespace

TEST(ProviderSchedule, PayloadRules)
{
    // Taking a key away tests the count: nine keys give fields_invalid, while ten keys with a
    // wrong name among them give field_invalid.
    JsonObject nine = payload();
    nine.remove(QStringLiteral("active"));
    // Versions run from 1 to 1,000,000,000. The time zone is checked for form and length but not
    // looked up, so Mars/Olympus_Mons passes. recorded_at needs six fraction digits and a final Z;
    // year 0000 has that form and is refused under a different code. Equal intervals count as
    // duplicates, while 600 to 700 beside 650 to 750 is an overlap. Dated leave may overlap; an
    // exact repeat is refused.
    const std::pair<JsonValue, const char*> cases[] = {
        {payload(), "accepted"},
        {JsonValue(7), "dental_provider_schedule_payload_shape_invalid"},
        {nine, "dental_provider_schedule_fields_invalid"},
        {[] { JsonObject o = payload(); o.remove(QStringLiteral("active")); o.insert(QStringLiteral("enabled"), true); return o; }(),
         "dental_provider_schedule_field_invalid"},
        {change(payload(), {{"version", "3"}}), "dental_provider_schedule_types_invalid"},
        {change(payload(), {{"breaks", JsonObject{}}}), "dental_provider_schedule_types_invalid"},
        {change(payload(), {{"provider_id", "Dr A"}}), "dental_provider_schedule_provider_id_invalid"},
        {change(payload(), {{"timezone_id", "Asia/ Kolkata"}}), "dental_provider_schedule_timezone_invalid"},
        {change(payload(), {{"timezone_id", "Mars/Olympus_Mons"}}), "accepted"},
        {change(payload(), {{"timezone_id", QString(129, u'z')}}), "dental_provider_schedule_timezone_invalid"},
        {change(payload(), {{"version", 0}}), "dental_provider_schedule_version_invalid"},
        {change(payload(), {{"version", 1'000'000'000}}), "accepted"},
        {change(payload(), {{"version", 1'000'000'001}}), "dental_provider_schedule_version_invalid"},
        {change(payload(), {{"actor_user_id", " user-1"}}), "dental_provider_schedule_actor_invalid"},
        {change(payload(), {{"recorded_at", "2024-05-01T09:30:00.000Z"}}), "dental_provider_schedule_recorded_at_invalid"},
        {change(payload(), {{"recorded_at", "2024-05-01T09:30:00Z"}}), "dental_provider_schedule_recorded_at_invalid"},
        {change(payload(), {{"recorded_at", "2024-05-01T15:00:00.000000+05:30"}}),
         "dental_provider_schedule_recorded_at_invalid"},
        {change(payload(), {{"recorded_at", "0000-05-01T09:30:00.000000Z"}}), "clinical_resource_timestamp_invalid"},
        {change(payload(), {{"clinic_hours", intervals(64)}}), "accepted"},
        {change(payload(), {{"clinic_hours", intervals(65)}}), "dental_provider_schedule_clinic_hours_too_many"},
        {change(payload(), {{"breaks", JsonArray{interval(2, 780, 840), interval(2, 780, 840)}}}),
         "dental_provider_schedule_breaks_duplicate"},
        {change(payload(), {{"recurring_availability", JsonArray{interval(3, 600, 700), interval(3, 650, 750)}}}),
         "dental_provider_schedule_availability_overlap"},
        // A break outside every clinic hour, and one weekday in all three lists.
        {change(payload(), {{"breaks", JsonArray{interval(1, 1300, 1330)}}}), "accepted"},
        {change(payload(), {{"breaks", JsonArray{interval(1, 0, 1441)}}}), "dental_weekday_interval_minutes_invalid"},
        {change(payload(), {{"leave_exceptions", JsonArray{leave("holiday", "2024-06-10", "2024-06-10")}}}),
         "dental_provider_schedule_date_event_kind_invalid"},
        {change(payload(), {{"leave_exceptions", JsonArray{leave("leave", "2024-06-10", "2024-06-09")}}}),
         "dental_provider_schedule_date_event_dates_invalid"},
        {change(payload(), {{"leave_exceptions", JsonArray{leave("leave", "2024-06-10", "2024-06-12"),
                                                           leave("leave", "2024-06-10", "2024-06-12")}}}),
         "dental_provider_schedule_leave_exception_duplicate"},
        {change(payload(), {{"leave_exceptions", JsonArray{leave("leave", "2024-06-10", "2024-06-12"),
                                                           leave("exception", "2024-06-11", "2024-06-15")}}}),
         "accepted"},
        {change(payload(), {{"leave_exceptions", leaves(128)}}), "accepted"},
        {change(payload(), {{"leave_exceptions", leaves(129)}}), "dental_provider_schedule_leave_exceptions_too_many"},
        {change(payload(), {{"leave_exceptions", JsonArray{JsonObject{{"kind", "leave"}, {"start_date", "2024-06-10"}}}}}),
         "dental_provider_schedule_date_event_fields_invalid"},
        {change(payload(), {{"leave_exceptions", JsonArray{JsonObject{{"kind", "leave"}, {"start_date", "2024-06-10"},
                                                                      {"until", "2024-06-11"}}}}}),
         "dental_provider_schedule_date_event_field_invalid"},
        {change(payload(), {{"leave_exceptions", JsonArray{JsonObject{{"kind", "leave"}, {"start_date", "2024-06-10"},
                                                                      {"end_date", 20240611}}}}}),
         "dental_provider_schedule_date_event_types_invalid"},
    };
    // Several cases share a code, so a failure also prints the start of the payload to tell them
    // apart.
    for (const auto& [p, expected] : cases)
        EXPECT_EQ(codeOf(p), expected) << SyncCanonicalJson::encode(p).left(200).toStdString();

    // Sorted lists: the same schedule in any order has one canonical text.
    const ProviderSchedule a = *ProviderScheduleCodec::decode(
        change(payload(), {{"leave_exceptions", JsonArray{leave("leave", "2024-07-01", "2024-07-02"),
                                                          leave("exception", "2024-06-01", "2024-06-01")}}})).schedule;
    const ProviderSchedule b = *ProviderScheduleCodec::decode(
        change(payload(), {{"leave_exceptions", JsonArray{leave("exception", "2024-06-01", "2024-06-01"),
                                                          leave("leave", "2024-07-01", "2024-07-02")}}})).schedule;
    EXPECT_EQ(a, b);
    // In the input of a the leave came first, so an exception at the front shows that decoding
    // sorted the list.
    EXPECT_EQ(a.leaveExceptions().first().kind(), u"exception");
    EXPECT_EQ(a.toJson().value(QStringLiteral("recorded_at")).toString(), kStamp);
    // toJson() has to write each field in a form that decode() accepts, or a stored schedule could
    // not be read back.
    EXPECT_EQ(*ProviderScheduleCodec::decode(a.toJson()).schedule, a);
}

TEST(ProviderSchedule, AdmissionOfRecords)
{
    // An archived record needs both its links to the earlier record and active set to false;
    // either one alone is refused. A corrected record names its predecessor in correction_of_id
    // and again in reference_ids. Actor and instant in the body must equal those of the envelope,
    // down to the microsecond. The schema name decides whether the check applies: a schedule under
    // another module is a mismatch, while another schema under this module passes.
    const std::pair<JsonObject, const char*> cases[] = {
        {record(), "admitted"},
        {with(record(), {{"scope_type", "clinic"}, {"scope_id", kTenant}}), "dental_provider_schedule_provider_scope_invalid"},
        {record("configured", change(payload(), {{"provider_id", "dr-b"}})), "dental_provider_schedule_provider_scope_invalid"},
        {record("configured", change(payload(), {{"actor_user_id", "user-2"}})),
         "dental_provider_schedule_audit_identity_mismatch"},
        {record("configured", change(payload(), {{"recorded_at", "2024-05-01T09:30:00.000001Z"}})),
         "dental_provider_schedule_audit_identity_mismatch"},
        {record("archived", change(payload(), {{"active", false}})), "dental_provider_schedule_archive_links_invalid"},
        {with(record("archived"), {{"supersedes_id", "sched-1"}, {"reference_ids", JsonArray{"sched-1"}}}),
         "dental_provider_schedule_archive_must_be_inactive"},
        {with(record("archived", change(payload(), {{"active", false}})),
              {{"supersedes_id", "sched-1"}, {"reference_ids", JsonArray{"sched-1"}}}),
         "admitted"},
        {with(record("corrected"), {{"correction_of_id", "sched-1"}, {"reference_ids", JsonArray{"sched-1"}}}), "admitted"},
        {with(record(), {{"patient_id", "P-1"}}), "dental_provider_schedule_patient_link_forbidden"},
        {record("configured", change(payload(), {{"version", 0}})), "dental_provider_schedule_version_invalid"},
        // 100 two-byte characters: 200 bytes but 100 code points, within this family's bound.
        {with(record(), {{"actor_device_id", QString(100, QChar(0x00e9))}}), "admitted"},
        {with(record(), {{"actor_device_id", QString(129, u'd')}}), "malformed:clinical_resource_identifier_invalid"},
        {with(record(), {{"schema_version", 2}}), "dental_provider_schedule_schema_unavailable"},
        {with(record(), {{"module_id", "dental.operatories"}}), "dental_provider_schedule_module_mismatch"},
        {with(record(), {{"event_kind", "paused"}}), "dental_provider_schedule_event_kind_invalid"},
        // A profile of the same module is not this check's concern.
        {envelope("dental.providers", "dental.provider_profile.v2", "configured", "clinic", kTenant, "prof-1", {}), "admitted"},
    };
    for (const auto& [doc, expected] : cases)
        EXPECT_EQ(admit(doc), expected) << SyncCanonicalJson::encode(JsonValue(doc)).left(200).toStdString();
}
