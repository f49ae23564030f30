/*
 * Turns the date and time columns of an appointment row into local date-times and fixed English
 * text. The label first needs a readable day, then looks for a time: the booked clock time wins,
 * and a time of day carried by the date itself is the fallback. Missing or unreadable values give
 * an empty optional instead of an error.
 */
#include "services/appointments/appointment_schedule.h"

#include "runtime/clock.h"
#include "utils/clinic_date_utils.h"
#include "utils/value_text.h"

#include <QRegularExpression>

namespace {

// Accepts "9:05" and "09:05" but not "9:5"; the range of the numbers is checked by bookedTimeOf.
const QRegularExpression& bookedTimePattern()
{
    // ASCII digits only: a booked time is written by this program's time picker.
    static const QRegularExpression pattern(QStringLiteral("^([0-9]{1,2}):([0-9]{2})$"));
    return pattern;
}

constexpr const char16_t* kMonths[] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                       u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};

}  // namespace

std::optional<ClinicDateTime> AppointmentSchedule::dayOf(const JsonObject& row)
{
    // The second spelling is tried only when the first key is absent; a null under the first key
    // means no day.
    const JsonValue* value = row.find(QStringLiteral("appointment_date"));
    if (!value)
        value = row.find(QStringLiteral("appointmentDate"));
    if (!value || value->isNull())
        return std::nullopt;
    const auto parsed = ClinicDateUtils::parseIso8601(ValueText::of(*value));
    if (!parsed)
        return std::nullopt;
    // The conversion can change the day: 20:00 UTC is 01:30 of the next day at UTC+5:30.
    return parsed->toLocal();
}

std::optional<ClinicDateTime> AppointmentSchedule::bookedTimeOf(const JsonObject& row,
                                                                const std::optional<ClinicDateTime>& base,
                                                                const Clock* clock)
{
    const QString text = ValueText::of(row.value(QStringLiteral("appointment_time"))).trimmed();
    const auto match = bookedTimePattern().match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const int hour = match.capturedView(1).toInt();
    const int minute = match.capturedView(2).toInt();
    // "24:00" and "10:60" are refused here, not carried over into the next day or hour.
    if (hour > 23 || minute > 59)
        return std::nullopt;
    std::optional<ClinicDateTime> day = base;
    if (!day)
        day = dayOf(row);
    if (!day)
        day = ClinicDateTime::now(clock ? *clock : Clock::system());
    // Only the date is taken from the chosen day, so a base at 14:00 with "10:30" booked gives
    // 10:30.
    const QDate date = day->toLocal().date();
    return ClinicDateTime::local(date.year(), date.month(), date.day(), hour, minute);
}

std::optional<ClinicDateTime> AppointmentSchedule::timeOf(const JsonObject& row,
                                                          const std::optional<ClinicDateTime>& base,
                                                          const Clock* clock)
{
    if (auto booked = bookedTimeOf(row, base, clock))
        return booked;
    const auto day = dayOf(row);
    // Midnight is read as a date without a time. A visit really booked for "00:00" has already
    // returned above.
    if (day && (day->hour() != 0 || day->minute() != 0))
        return day;
    return std::nullopt;
}

QString AppointmentSchedule::label(const JsonObject& row, const Clock* clock)
{
    const auto day = dayOf(row);
    if (!day)
        return QStringLiteral("Appointment time not recorded");
    const auto time = timeOf(row, std::nullopt, clock);
    if (!time)
        return dayText(*day) + QStringLiteral(" \u00B7 time not booked");
    return dayText(*day) + QStringLiteral(" \u00B7 ") + timeText(*time);
}

QString AppointmentSchedule::dayText(const ClinicDateTime& value)
{
    // Needs a valid date, because month 0 would index before the start of kMonths.
    const QDate date = value.date();
    return QStringLiteral("%1 %2 %3")
        .arg(date.day(), 2, 10, QLatin1Char('0'))
        .arg(QStringView(kMonths[date.month() - 1]))
        .arg(date.year(), 4, 10, QLatin1Char('0'));
}

QString AppointmentSchedule::timeText(const ClinicDateTime& value)
{
    const int hour = value.hour();
    // Hours 0 and 12 both show as 12, so 00:05 is "12:05 AM" and 14:05 is "02:05 PM".
    const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    return QStringLiteral("%1:%2 %3")
        .arg(hour12, 2, 10, QLatin1Char('0'))
        .arg(value.minute(), 2, 10, QLatin1Char('0'))
        .arg(hour < 12 ? QStringLiteral("AM") : QStringLiteral("PM"));
}
