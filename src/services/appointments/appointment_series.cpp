#include "services/appointments/appointment_series.h"

#include "runtime/clock.h"
#include "runtime/secure_random.h"
#include "services/appointments/i_calendar.h"
#include "utils/clinic_date_utils.h"
#include "utils/value_text.h"

#include <QStringList>

CalendarEvent AppointmentSeries::eventFor(const JsonObject& row, const QString& clinicName, const QString& location,
                                          const Clock& clock)
{
    CalendarEvent event;
    const JsonValue& dateValue = row.value(QStringLiteral("appointment_date"));
    std::optional<ClinicDateTime> parsed;
    if (!dateValue.isNull())
        parsed = ClinicDateUtils::parseIso8601(ValueText::of(dateValue));
    ClinicDateTime start = parsed ? *parsed : ClinicDateTime::now(clock);

    const QString booked = ValueText::of(row.value(QStringLiteral("appointment_time"))).trimmed();
    if (!booked.isEmpty()) {
        const QStringList parts = booked.split(u':');
        if (parts.size() >= 2) {
            const auto hour = ValueText::parseInteger(parts[0]);
            const auto minute = ValueText::parseInteger(parts[1]);
            if (hour && minute && *hour > -1000000 && *hour < 1000000 && *minute > -100000000 &&
                *minute < 100000000) {
                // Out-of-range fields carry over: 25:00 is 01:00 of the next day.
                const std::int64_t totalMinutes = *hour * 60 + *minute;
                std::int64_t days = totalMinutes / 1440;
                if (totalMinutes % 1440 < 0)
                    --days;
                const std::int64_t rest = totalMinutes - days * 1440;
                const QDate day = start.date().addDays(days);
                start = ClinicDateTime::local(day.year(), day.month(), day.day(), int(rest / 60), int(rest % 60));
            }
        }
    }
    const QString id = ValueText::of(row.value(QStringLiteral("id")));
    event.uid = (id.isEmpty() ? SecureRandom::uuidV4() : id) + QStringLiteral("@halvyra");
    event.start = start;
    event.allDay = booked.isEmpty();
    event.summary = clinicName.trimmed().isEmpty() ? QStringLiteral("Appointment")
                                                   : QStringLiteral("Appointment \u00B7 ") + clinicName;
    event.location = location;
    event.description = ValueText::of(row.value(QStringLiteral("notes")));
    return event;
}

QString AppointmentSeries::exportOne(const JsonObject& row, const QString& clinicName, const QString& location,
                                     const Clock& clock)
{
    return ICalendar::calendar({eventFor(row, clinicName, location, clock)},
                               ClinicDateTime::now(clock).toUtc());
}

bool AppointmentSeries::belongsInCalendar(const JsonObject& row)
{
    return ValueText::of(row.value(QStringLiteral("status"))).trimmed() != u"cancelled";
}
