/*
 * Checks how AppointmentSchedule turns a stored appointment's date and time fields into a display
 * label and into a booked moment. Both tests build small JSON rows, with missing, malformed or
 * differently named fields, and compare the result with a fixed expectation.
 */
#include "services/appointments/appointment_schedule.h"

#include "../../support/settable_clock.h"

#include <gtest/gtest.h>

namespace {

// A null argument leaves the key out altogether, so nullptr in the table below means a missing
// field, while an empty string is a field that is present but blank.
JsonObject row(JsonValue date, JsonValue time)
{
    JsonObject r;
    if (!date.isNull())
        r.insert(QStringLiteral("appointment_date"), date);
    if (!time.isNull())
        r.insert(QStringLiteral("appointment_time"), time);
    return r;
}

TEST(AppointmentSchedule, LabelsTheDayAndBookedTime)
{
    struct Case {
        JsonValue date;
        JsonValue time;
        const char16_t* label;
    };
    // Midnight counts differently in the two fields. A booked time of 00:00 is shown as 12:00 AM,
    // but midnight in the date means that no time was booked. So 18:30 UTC, which is 00:00 on 6
    // March in India, gives the next day without a time.
    const Case cases[] = {
        {"2025-03-05T00:00:00.000", "", u"05 Mar 2025 · time not booked"},
        {"2025-03-05T00:00:00.000", "14:05", u"05 Mar 2025 · 02:05 PM"},
        {"2025-03-05T00:00:00.000", "25:00", u"05 Mar 2025 · time not booked"},
        {"2025-03-05T00:00:00.000", " 9:05 ", u"05 Mar 2025 · 09:05 AM"},
        {"2025-03-05T00:00:00.000", "9:5", u"05 Mar 2025 · time not booked"},
        {"2025-03-05T00:00:00.000", "10:30 AM", u"05 Mar 2025 · time not booked"},
        {"2025-03-05T00:00:00.000", "00:00", u"05 Mar 2025 · 12:00 AM"},
        {"2025-03-05T00:00:00.000", "12:00", u"05 Mar 2025 · 12:00 PM"},
        // A stored time of day stands in for a missing booked time.
        {"2025-03-05T10:30:00.000", nullptr, u"05 Mar 2025 · 10:30 AM"},
        // A UTC value is read as the local day it falls on.
        {"2025-03-05T18:30:00.000Z", "", u"06 Mar 2025 · time not booked"},
        {"2025-03-05", nullptr, u"05 Mar 2025 · time not booked"},
        {"not a date", "10:00", u"Appointment time not recorded"},
        {nullptr, "10:00", u"Appointment time not recorded"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AppointmentSchedule::label(row(c.date, c.time)), QString::fromUtf16(c.label))
            << QString::fromUtf16(c.label).toStdString();
    }
}

TEST(AppointmentSchedule, BookedTimeFallsBackToBaseThenDayThenToday)
{
    SettableClock clock;
    clock.setLocal(2025, 7, 1, 8, 0);
    const JsonObject camel{{"appointmentDate", "2025-03-05"}, {"appointment_time", "09:15"}};
    EXPECT_EQ(AppointmentSchedule::bookedTimeOf(camel), ClinicDateTime::local(2025, 3, 5, 9, 15));
    // The base supplies only the day: its 17:00 gives way to the booked 09:15, and its 9 April
    // wins over the row's own 5 March.
    EXPECT_EQ(AppointmentSchedule::bookedTimeOf(camel, ClinicDateTime::local(2025, 4, 9, 17)),
              ClinicDateTime::local(2025, 4, 9, 9, 15));
    const JsonObject timeOnly{{"appointment_time", "09:15"}};
    // With neither a base nor a date in the row, the day comes from the clock, here 1 July 2025.
    EXPECT_EQ(AppointmentSchedule::bookedTimeOf(timeOnly, std::nullopt, &clock),
              ClinicDateTime::local(2025, 7, 1, 9, 15));
    // 24:00 is outside the accepted range, so there is no booked time at all rather than midnight
    // of the next day.
    EXPECT_EQ(AppointmentSchedule::bookedTimeOf(JsonObject{{"appointment_time", "24:00"}}), std::nullopt);
    EXPECT_EQ(AppointmentSchedule::timeOf(JsonObject{{"appointment_date", "2025-03-05T00:00:00.000"}}), std::nullopt);
}

}  // namespace
