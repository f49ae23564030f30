/*
 * Converts waitlist entries to and from their stored JSON and counts the days waited. Reading is
 * lenient: only a missing patient id or creation time rejects an entry, while other damaged fields
 * fall back to a neutral value. The key names in toJson and tryFromJson must stay in step.
 */
#include "services/appointments/waitlist_entry.h"

#include "runtime/json_writer.h"
#include "utils/clinic_date_utils.h"
#include "utils/value_text.h"

#include <algorithm>

namespace {

constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000LL;

// An absent time becomes JSON null. With utc false the time is written in the zone it already has.
JsonValue optionalTime(const std::optional<ClinicDateTime>& value, bool utc)
{
    if (!value)
        return nullptr;
    return utc ? value->toUtc().toIsoString() : value->toIsoString();
}

std::optional<ClinicDateTime> parseTime(const JsonValue& value)
{
    if (value.isNull())
        return std::nullopt;
    return ClinicDateUtils::parseIso8601(ValueText::of(value));
}

}  // namespace

std::int64_t WaitlistEntry::daysWaiting(const ClinicDateTime& now) const
{
    // Counts elapsed spans of 24 hours, not calendar dates: 47 hours give 1, and 23 hours across
    // midnight give 0.
    return (now.instant().micros() - createdAt.instant().micros()) / kMicrosPerDay;
}

JsonObject WaitlistEntry::toJson() const
{
    // A QSet has no fixed iteration order; sorting makes equal sets produce the same array.
    QList<int> days(preferredWeekdays.cbegin(), preferredWeekdays.cend());
    std::sort(days.begin(), days.end());
    JsonArray weekdays;
    for (int day : days)
        weekdays.append(day);
    return JsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("patient_id"), patientId},
        {QStringLiteral("patient_name"), patientName},
        {QStringLiteral("mobile"), mobile},
        {QStringLiteral("wanted_from"), optionalTime(wantedFrom, false)},
        {QStringLiteral("wanted_to"), optionalTime(wantedTo, false)},
        {QStringLiteral("preferred_weekdays"), weekdays},
        {QStringLiteral("time_band"), TimeBands::wire(timeBand)},
        {QStringLiteral("note"), note},
        {QStringLiteral("created_at"), createdAt.toUtc().toIsoString()},
        {QStringLiteral("fulfilled_at"), optionalTime(fulfilledAt, true)},
    };
}

QByteArray WaitlistEntry::toJsonText() const { return JsonWriter::write(toJson()); }

std::optional<WaitlistEntry> WaitlistEntry::tryFromJson(const JsonValue& value)
{
    const JsonObject* object = value.objectPtr();
    if (!object)
        return std::nullopt;
    WaitlistEntry entry;
    const JsonValue& patientId = object->value(QStringLiteral("patient_id"));
    // Trimmed before the test, so an id of white space alone also rejects the entry.
    entry.patientId = patientId.isNull() ? QString() : ValueText::of(patientId).trimmed();
    if (entry.patientId.isEmpty())
        return std::nullopt;
    const auto created = parseTime(object->value(QStringLiteral("created_at")));
    if (!created)
        return std::nullopt;
    entry.createdAt = created->toUtc();
    entry.id = ValueText::of(object->value(QStringLiteral("id")));
    entry.patientName = ValueText::of(object->value(QStringLiteral("patient_name")));
    entry.mobile = ValueText::of(object->value(QStringLiteral("mobile")));
    entry.note = ValueText::of(object->value(QStringLiteral("note")));
    // An unreadable bound becomes nullopt, the same as no bound on that side.
    entry.wantedFrom = parseTime(object->value(QStringLiteral("wanted_from")));
    entry.wantedTo = parseTime(object->value(QStringLiteral("wanted_to")));
    // An unreadable time leaves the entry unfulfilled, so it still counts as waiting.
    const auto fulfilled = parseTime(object->value(QStringLiteral("fulfilled_at")));
    if (fulfilled)
        entry.fulfilledAt = fulfilled;
    if (const JsonArray* days = object->value(QStringLiteral("preferred_weekdays")).arrayPtr()) {
        for (const JsonValue& day : *days) {
            const auto number = ValueText::parseInteger(ValueText::of(day));
            // Values outside 1 to 7 are dropped one by one and repeats collapse in the set. If
            // none is left the set is empty, which means any day.
            if (number && *number >= 1 && *number <= 7)
                entry.preferredWeekdays.insert(int(*number));
        }
    }
    const JsonValue& band = object->value(QStringLiteral("time_band"));
    entry.timeBand = band.isNull() ? TimeBand::any : TimeBands::fromWire(ValueText::of(band));
    return entry;
}
