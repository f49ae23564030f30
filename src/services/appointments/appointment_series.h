#pragma once

#include "runtime/json_value.h"
#include "services/appointments/calendar_event.h"

#include "services/local_record_context.h"
#include "utils/clinic_date_time.h"

#include <QString>
#include <QSet>
#include <QStringList>

class AppointmentRecords;
class Clock;
class Recurrence;

// Courses of appointments and their calendar export: appointment rows (maps of
// column name to value) turned into calendar events and calendars.
class AppointmentSeries {
public:
    AppointmentSeries() = delete;

    // The event of one appointment. Patient names, phones and chart numbers never
    // go into a calendar.
    static CalendarEvent eventFor(const JsonObject& row, const QString& clinicName, const QString& location,
                                  const Clock& clock);
    // The calendar of one appointment, stamped now.
    static QString exportOne(const JsonObject& row, const QString& clinicName, const QString& location,
                             const Clock& clock);
    // The rows of a day range that a calendar should carry: a cancelled visit is not
    // an appointment any more and is left out.
    static bool belongsInCalendar(const JsonObject& row);

    // The calendar of every appointment of the days from the first to the last that belongs
    // in a calendar, stamped now.
    // With namePatients (the desk's own calendar of the day) each event's title begins with the
    // patient's name: "Asha Rao \u00B7 Appointment \u00B7 City Clinic".
    static QString exportRange(AppointmentRecords& records, const QString& clinicName, const ClinicDateTime& firstDay,
                               const QString& location, const ClinicDateTime& lastDay, const Clock& clock,
                               bool namePatients = false);

    // Books a whole course in one transaction: every appointment is stored, or none. Each date
    // of the rule's expansion is moved off Sunday (as the rule does) and then forward past the
    // clinic's stored holidays and Sundays, keeping its time of day. A rule that is not
    // bookable (COUNT=0, for one) books nothing. Each row carries the rule text and the
    // course's series id. StateError "appointment_database_rebound" when the binding is stale.
    // Returns the new ids in course order.
    static QStringList book(AppointmentRecords& records, const LocalWriteBinding& binding, const ClinicDateTime& firstDate,
                            const QString& patientId, const QString& patientMobile, const QString& patientName,
                            const Recurrence& rule);
    // The course's dates as book stores them.
    static QList<ClinicDateTime> courseDates(const Recurrence& rule, const ClinicDateTime& firstDate,
                                             const QSet<QDate>& holidays);
};
