/*
 * Exports appointment rows as calendar text and books recurring courses of visits. For export,
 * each row becomes one event, and a range export leaves out cancelled rows. For booking, a
 * recurrence rule is expanded into dates, those on Sundays or clinic holidays move forward, and
 * the whole course goes to the records in a single insert under the caller's write binding. A
 * binding that is no longer current surfaces as AppointmentDatabaseRebound, whether it is noticed
 * before the work or during the insert.
 */
#include "services/appointments/appointment_series.h"
#include "services/local_write_binding_changed.h"

#include "runtime/clock.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/appointments/i_calendar.h"
#include "services/appointments/recurrence.h"
#include "services/visits/appointment_database_rebound.h"
#include "services/visits/appointment_records.h"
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
    // A row without a readable date is placed at the current time, so it still yields an event.
    ClinicDateTime start = parsed ? *parsed : ClinicDateTime::now(clock);

    const QString booked = ValueText::of(row.value(QStringLiteral("appointment_time"))).trimmed();
    if (!booked.isEmpty()) {
        const QStringList parts = booked.split(u':');
        if (parts.size() >= 2) {
            const auto hour = ValueText::parseInteger(parts[0]);
            const auto minute = ValueText::parseInteger(parts[1]);
            // The bounds keep the sums below far from overflow. A time outside them, or one that
            // is not a number, leaves the start as the date column gave it.
            if (hour && minute && *hour > -1000000 && *hour < 1000000 && *minute > -100000000 &&
                *minute < 100000000) {
                // Out-of-range fields carry over: 25:00 is 01:00 of the next day.
                const std::int64_t totalMinutes = *hour * 60 + *minute;
                std::int64_t days = totalMinutes / 1440;
                // Division truncates toward zero, so a negative total needs one more day back.
                // "0:-30" gives -30 minutes, days goes from 0 to -1, and the rest is 1410, which
                // is 23:30 of the previous day.
                if (totalMinutes % 1440 < 0)
                    --days;
                const std::int64_t rest = totalMinutes - days * 1440;
                const QDate day = start.date().addDays(days);
                start = ClinicDateTime::local(day.year(), day.month(), day.day(), int(rest / 60), int(rest % 60));
            }
        }
    }
    const QString id = ValueText::of(row.value(QStringLiteral("id")));
    // A row with an id gets the same uid on every export, which lets a calendar program recognise
    // the event again. A random uid is used only when the id is empty.
    event.uid = (id.isEmpty() ? SecureRandom::uuidV4() : id) + QStringLiteral("@halvyra");
    event.start = start;
    // Depends on whether any time text is present, not on whether it could be read.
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
    // The match is exact apart from surrounding spaces, so a status in another letter case stays
    // in the calendar.
    return ValueText::of(row.value(QStringLiteral("status"))).trimmed() != u"cancelled";
}

QString AppointmentSeries::exportRange(AppointmentRecords& records, const QString& clinicName, const ClinicDateTime& firstDay,
                                       const QString& location, const ClinicDateTime& lastDay, const Clock& clock,
                                       bool namePatients)
{
    QList<JsonObject> rows;
    if (namePatients) {
        // Day by day: the day's reading carries each patient's name as the record has it now.
        const QDate last = lastDay.toLocal().date();
        // Both end days are included, and a last day before the first gives no rows. Each day is
        // asked for at noon, well away from the midnight where one date turns into the next.
        for (QDate d = firstDay.toLocal().date(); d.isValid() && d <= last; d = d.addDays(1))
            rows += records.getAppointmentsForDate(ClinicDateTime::local(d.year(), d.month(), d.day(), 12, 0));
    } else {
        rows = records.getAppointmentsForDateRange(firstDay, lastDay);
    }
    QList<CalendarEvent> events;
    for (const JsonObject& row : rows)
        if (belongsInCalendar(row)) {
            CalendarEvent event = eventFor(row, clinicName, location, clock);
            // The desk's own calendar of its visits names who comes; a file that may leave the
            // clinic (a course handed to the patient) keeps the clinic's title alone.
            const QString patient = namePatients ? ValueText::of(row.value(QStringLiteral("patient_name"))).trimmed() : QString();
            // The name goes in front of the title eventFor built, as in "name · Appointment ·
            // clinic".
            if (!patient.isEmpty())
                event.summary = patient + QStringLiteral(" \u00B7 ") + event.summary;
            events.append(event);
        }
    return ICalendar::calendar(events, ClinicDateTime::now(clock).toUtc());
}

// Gives one date for each date of the rule's expansion, in the same order, and an empty list when
// the rule is not bookable. A moved date keeps its local time of day.
QList<ClinicDateTime> AppointmentSeries::courseDates(const Recurrence& rule, const ClinicDateTime& firstDate,
                                                     const QSet<QDate>& holidays)
{
    QList<ClinicDateTime> dates;
    if (!rule.isBookable())
        return dates;
    for (const ClinicDateTime& date : rule.expand(firstDate)) {
        const ClinicDateTime local = date.toLocal();
        QDate day = local.date();
        // Both conditions are tested again after each step, so a Sunday followed by a holiday
        // Monday ends on Tuesday. Saturday counts as a working day.
        while (day.dayOfWeek() == Qt::Sunday || holidays.contains(day))
            day = day.addDays(1);
        dates.append(day == local.date() ? local
                                         : ClinicDateTime::local(day.year(), day.month(), day.day(), local.hour(),
                                                                 local.minute(), local.second()));
    }
    return dates;
}

// Returns the new appointments' ids in course order, or an empty list, with nothing stored, when
// the rule is not bookable.
QStringList AppointmentSeries::book(AppointmentRecords& records, const LocalWriteBinding& binding,
                                    const ClinicDateTime& firstDate, const QString& patientId,
                                    const QString& patientMobile, const QString& patientName, const Recurrence& rule)
{
    // Checked before the holidays are read, so that a course is not planned from a database the
    // caller is no longer bound to. A binding without a check function passes here and is still
    // handed to the insert.
    if (binding.isCurrent && !binding.isCurrent())
        throw AppointmentDatabaseRebound();
    // Must come before the expansion is used, because first() and last() below need a list that is
    // not empty.
    if (!rule.isBookable())
        return {};
    // The stored holidays of the course's span, with room for the dates moved past them.
    const QList<ClinicDateTime> unmoved = rule.expand(firstDate);
    // Starts one day before the first unmoved date and ends 31 days after the last. Holidays
    // beyond that are not loaded, so a date pushed past the span would skip Sundays only.
    const QSet<QDate> holidays =
        records.clinicHolidays(unmoved.first().toLocal().date().addDays(-1), unmoved.last().toLocal().date().addDays(31));
    // One group id and one rule text are shared by the whole course, while each appointment gets
    // its own id.
    const QString seriesId = SecureRandom::uuidV4();
    const QString ruleText = rule.toRrule();
    QList<AppointmentRecords::NewAppointment> course;
    QStringList ids;
    for (const ClinicDateTime& date : courseDates(rule, firstDate, holidays)) {
        // The booked time stays empty; any time of day travels in the date itself.
        const AppointmentRecords::NewAppointment a{.date = date,
                                                   .id = SecureRandom::uuidV4(),
                                                   .notes = QString(),
                                                   .patientId = patientId,
                                                   .patientMobile = patientMobile,
                                                   .patientName = patientName,
                                                   .appointmentTime = QString(),
                                                   .recurrenceRule = ruleText,
                                                   .recurrenceGroup = seriesId};
        course.append(a);
        ids.append(a.id);
    }
    try {
        records.insertAppointments(course, binding);
    } catch (const LocalWriteBindingChanged&) {
        // Translated so that callers handle the same error as from the check at the top.
        throw AppointmentDatabaseRebound();
    }
    return ids;
}
