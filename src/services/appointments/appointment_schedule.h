#pragma once

#include "runtime/json_value.h"
#include "utils/clinic_date_time.h"

#include <QString>
#include <optional>

class Clock;

// Reads the visit day and booked clock time of an appointment row (a map of
// column name to value) and writes the one-line label that messaging, notices and
// the day's list show: "05 Mar 2025 · 10:30 AM".
class AppointmentSchedule {
public:
    AppointmentSchedule() = delete;

    // "appointment_date" (or "appointmentDate" when that is absent) read as an
    // ISO-8601 date or date-time, in local time.
    static std::optional<ClinicDateTime> dayOf(const JsonObject& row);
    // The booked "HH:mm" on the day of `base`, else of dayOf, else of today.
    static std::optional<ClinicDateTime> bookedTimeOf(const JsonObject& row,
                                                      const std::optional<ClinicDateTime>& base = std::nullopt,
                                                      const Clock* clock = nullptr);
    // The booked time, else the day when it carries a time of day other than 00:00.
    static std::optional<ClinicDateTime> timeOf(const JsonObject& row,
                                                const std::optional<ClinicDateTime>& base = std::nullopt,
                                                const Clock* clock = nullptr);
    static QString label(const JsonObject& row, const Clock* clock = nullptr);

    // "05 Mar 2025" and "02:05 PM" (English month names whatever the locale).
    static QString dayText(const ClinicDateTime& value);
    static QString timeText(const ClinicDateTime& value);
};
