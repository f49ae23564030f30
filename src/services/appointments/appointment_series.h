#pragma once

#include "runtime/json_value.h"
#include "services/appointments/calendar_event.h"

#include <QString>

class Clock;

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
};
