/*
 * Builds validated provider schedules from separate values or from a JSON map, and writes them
 * back. Data read from JSON passes through key and type checks, then the nested intervals and date
 * events, then the timestamp, and last the constructor, which holds the value rules. Each stage
 * throws at the first fault, so a code from an earlier stage hides later ones. The constructor
 * stores the lists in the form that toJson and the canonical text rely on.
 */
#include "services/dental/operations/provider_schedule.h"

#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/dental/core/dental_core_canonical_value.h"
#include "services/dental/operations/dental_operations_value.h"

#include <QSet>
#include <algorithm>

namespace {

// Takes only the part of the code after the shared prefix: "version_invalid" becomes
// "dental_provider_schedule_version_invalid".
[[noreturn]] void refuse(const char* rule)
{
    throw FormatError(QStringLiteral("dental_provider_schedule_") + QLatin1String(rule));
}

// Gives each interval list its own codes: the stem "breaks" yields
// "dental_provider_schedule_breaks_too_many", then the same with "_duplicate" and "_overlap".
WeekdayInterval::ListCodes listCodes(const char* stem)
{
    const QString s = QStringLiteral("dental_provider_schedule_") + QLatin1String(stem);
    return {s + QStringLiteral("_too_many"), s + QStringLiteral("_duplicate"), s + QStringLiteral("_overlap")};
}

const QStringList& keys()
{
    static const QStringList k{QStringLiteral("active"),       QStringLiteral("actor_user_id"),
                               QStringLiteral("breaks"),       QStringLiteral("clinic_hours"),
                               QStringLiteral("leave_exceptions"), QStringLiteral("provider_id"),
                               QStringLiteral("recurring_availability"), QStringLiteral("recorded_at"),
                               QStringLiteral("timezone_id"),  QStringLiteral("version")};
    return k;
}

// The caller has to make sure that the value is an array. The first interval that fails to read
// ends the loop with its own error.
QList<WeekdayInterval> intervals(const JsonValue& list)
{
    QList<WeekdayInterval> out;
    for (const JsonValue& v : list.toArray())
        out << WeekdayInterval::fromJson(v);
    return out;
}

JsonArray intervalsJson(const QList<WeekdayInterval>& list)
{
    JsonArray out;
    for (const WeekdayInterval& i : list)
        out.append(i.toJson());
    return out;
}

// The canonical text of a year the formatter cannot write ("0000-..."): the formatter's own code.
bool isYearZero(const QString& text)
{
    QString shifted = text;
    if (!shifted.startsWith(QStringLiteral("0000-")))
        return false;
    // Only the year is replaced, so the rest of the text still has to parse. 2000 is a leap year,
    // as year 0 is by the Gregorian rule, so 29 February stays valid, while 30 February makes this
    // return false.
    shifted.replace(0, 4, QStringLiteral("2000"));
    return ClinicalResourceCodec::parseTimestamp(shifted).has_value();
}

} // namespace

ProviderSchedule::ProviderSchedule(QString providerId, QString timezoneId, std::int64_t version, QString actorUserId,
                                   Instant recordedAt, QList<WeekdayInterval> clinicHours,
                                   QList<WeekdayInterval> recurringAvailability, QList<WeekdayInterval> breaks,
                                   QList<ProviderScheduleDateEvent> leaveExceptions, bool active)
    : _providerId(std::move(providerId)),
      _timezoneId(std::move(timezoneId)),
      _version(version),
      _actorUserId(std::move(actorUserId)),
      _recordedAt(recordedAt),
      _active(active)
{
    if (!DentalOperationsValue::isSlug(_providerId))
        refuse("provider_id_invalid");
    // A zone name with a space is refused: "America/New_York" passes this test and "America/New
    // York" does not.
    if (!DentalOperationsValue::isLine(_timezoneId, 128, 128) || _timezoneId.contains(u' '))
        refuse("timezone_invalid");
    if (_version < 1 || _version > MaxVersion)
        refuse("version_invalid");
    // The limit counts UTF-8 bytes, not characters: 128 ASCII letters fit, but 65 letters of two
    // bytes each make 130 and are refused.
    if (!TextUtils::isCanonical(_actorUserId) || TextUtils::utf8Length(_actorUserId) > 128
        || DentalCoreCanonicalValue::hasControlCharacter(_actorUserId))
        refuse("actor_invalid");
    try {
        // The text is thrown away; the call only proves that the instant can be written. Without
        // it, toJson, and with it operator==, could throw later on an object that was already
        // built.
        ClinicalResourceCodec::formatTimestamp(_recordedAt);
    } catch (const FormatError&) {
        refuse("recorded_at_invalid");
    }
    // Each list is checked on its own, so a break that lies inside the clinic hours is no overlap.
    // Nothing here reorders the lists afterwards; their order is the one capture returns.
    _clinicHours = WeekdayInterval::capture(clinicHours, listCodes("clinic_hours"));
    _recurringAvailability = WeekdayInterval::capture(recurringAvailability, listCodes("availability"));
    _breaks = WeekdayInterval::capture(breaks, listCodes("breaks"));
    // Tested before the loop, so at most 128 canonical texts are built.
    if (leaveExceptions.size() > MaxDateEvents)
        refuse("leave_exceptions_too_many");
    QSet<QString> texts;
    // Only an identical event is a duplicate. Leave and an exception over the same dates differ in
    // kind, and both stay.
    for (const ProviderScheduleDateEvent& e : leaveExceptions) {
        const QString text = e.canonicalJson();
        if (texts.contains(text))
            refuse("leave_exception_duplicate");
        texts.insert(text);
    }
    _leaveExceptions = std::move(leaveExceptions);
    std::sort(_leaveExceptions.begin(), _leaveExceptions.end(),
              [](const ProviderScheduleDateEvent& a, const ProviderScheduleDateEvent& b) {
                  // Kind breaks ties between equal date ranges, with "exception" before "leave".
                  // As duplicates are gone, the order is the same for every input order.
                  return std::tuple(a.startDate(), a.endDate(), a.kind()) < std::tuple(b.startDate(), b.endDate(), b.kind());
              });
}

ProviderSchedule ProviderSchedule::fromJson(const JsonObject& o)
{
    // The count together with the key check below proves that all ten keys are present, so the
    // lookups through "at" find a value.
    if (o.size() != 10)
        refuse("fields_invalid");
    for (const auto& [key, v] : o)
        if (!keys().contains(key))
            refuse("field_invalid");
    const auto at = [&o](const char* key) -> const JsonValue& { return o.value(QString::fromLatin1(key)); };
    for (const char* text : {"provider_id", "timezone_id", "actor_user_id", "recorded_at"})
        if (!at(text).isString())
            refuse("types_invalid");
    for (const char* list : {"clinic_hours", "recurring_availability", "breaks", "leave_exceptions"})
        if (!at(list).isArray())
            refuse("types_invalid");
    if (!at("version").isInteger() || !at("active").isBool())
        refuse("types_invalid");
    // Read ahead of the timestamp and the constructor's rules, so a malformed interval is reported
    // before a bad recorded_at or provider_id.
    QList<WeekdayInterval> hours = intervals(at("clinic_hours"));
    QList<WeekdayInterval> availability = intervals(at("recurring_availability"));
    QList<WeekdayInterval> breaks = intervals(at("breaks"));
    QList<ProviderScheduleDateEvent> leave;
    for (const JsonValue& v : at("leave_exceptions").toArray())
        leave << ProviderScheduleDateEvent::fromJson(v);
    const QString recordedText = at("recorded_at").toString();
    // Has to come before the parse, so that a year-zero text gets this code and not the schedule's
    // own recorded_at code.
    if (isYearZero(recordedText))
        throw FormatError(QStringLiteral("clinical_resource_timestamp_invalid"));
    const std::optional<Instant> recorded = ClinicalResourceCodec::parseTimestamp(recordedText);
    // refuse does not return, so the optional holds a value when it is dereferenced below.
    if (!recorded)
        refuse("recorded_at_invalid");
    // The three interval lists share one type, so the compiler would not notice if hours,
    // availability and breaks changed places.
    return ProviderSchedule(at("provider_id").toString(), at("timezone_id").toString(), at("version").toInteger(),
                            at("actor_user_id").toString(), *recorded, hours, availability, breaks, leave,
                            at("active").toBool());
}

// Writes the same ten keys that fromJson demands; a key added on one side alone breaks reading
// back.
JsonObject ProviderSchedule::toJson() const
{
    JsonArray leave;
    for (const ProviderScheduleDateEvent& e : _leaveExceptions)
        leave.append(e.toJson());
    return JsonObject{{"active", _active},
                      {"actor_user_id", _actorUserId},
                      {"breaks", intervalsJson(_breaks)},
                      {"clinic_hours", intervalsJson(_clinicHours)},
                      {"leave_exceptions", leave},
                      {"provider_id", _providerId},
                      {"recorded_at", ClinicalResourceCodec::formatTimestamp(_recordedAt)},
                      {"recurring_availability", intervalsJson(_recurringAvailability)},
                      {"timezone_id", _timezoneId},
                      {"version", _version}};
}

QString ProviderSchedule::canonicalJson() const
{
    return DentalOperationsValue::canonicalJson(toJson());
}
