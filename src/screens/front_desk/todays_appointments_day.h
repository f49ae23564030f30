#pragma once

#include "runtime/json_value.h"
#include "utils/clinic_date_time.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_status_tone.h"

#include <QHash>
#include <QSet>
#include <QList>
#include <QString>
#include <optional>

class ClinicHolidayService;
class Clock;
class LocalDbService;

// What one load of the day's list publishes: the rows in day order (each with the key
// "message_sent_count", today's logged "next_appointment" messages of that appointment), the
// next visit of each patient of the day (none when the patient has none) and the holiday name.
struct TodaysAppointmentsSnapshot {
    QList<JsonObject> rows;
    QHash<QString, std::optional<JsonObject>> nextVisits;
    std::optional<QString> holidayName;
    // The clinic's opted-out phones (canonical), or none when the list could not be read.
    std::optional<QSet<QString>> optedOutPhones;
};

// The load of today's appointments and the texts of its header and cards, kept apart from the
// widgets so that the rules can be read and tested on their own.
class TodaysAppointmentsDay {
public:
    TodaysAppointmentsDay() = delete;

    static const QString kMessageType;  // "next_appointment"
    static const QString kLoadFailed;   // "Today’s appointments could not be loaded."

    // One load, on a worker thread: the holiday of `day`, a read binding (StateError
    // "appointments_read_unavailable" without one), today's rows, their sent counts, the next
    // visit of every patient (that patient's first row of today left out) and the day order;
    // StateError "appointments_scope_changed" when the binding went stale meanwhile. Any store
    // failure reaches the caller.
    static TodaysAppointmentsSnapshot read(LocalDbService& db, ClinicHolidayService* holidays, const ClinicDateTime& day,
                                           const Clock& clock);

    // Booked time first (earlier first), then the lower-cased names in code-unit order.
    static int dayOrder(const JsonObject& a, const JsonObject& b, const Clock& clock);
    // The booked "H:mm"/"HH:mm" of the row placed on today; a time inside the date does not count.
    static std::optional<ClinicDateTime> bookedTimeOf(const JsonObject& row, const Clock& clock);
    // The booked time, else a time of day other than midnight inside the row's date.
    static std::optional<ClinicDateTime> scheduledTimeOf(const JsonObject& row, const Clock& clock);

    // The row fields under either spelling; "Patient" for a missing name.
    static QString id(const JsonObject& row);
    static QString patientId(const JsonObject& row);
    static QString patientName(const JsonObject& row);
    static QString mobile(const JsonObject& row);
    static int sentCount(const JsonObject& row);
    static bool hasNote(const JsonObject& row);

    // "14 Mar · Holi · 3 patients", its tone and icon.
    static QString chipText(const ClinicDateTime& day, const std::optional<QString>& holiday, qsizetype count);
    static ClinicalStatusTone chipTone(const std::optional<QString>& holiday, qsizetype count);
    static ClinicalIcon chipIcon(const std::optional<QString>& holiday);
    // "5 March 2025 · Wednesday".
    static QString emptyDayText(const ClinicDateTime& day);

    // "Arrived", "Done", "Cancelled", "No show", or the empty text.
    static QString statusWord(const QString& status);
    // "Today · 09:00 AM · Arrived · Video consultation".
    static QString scheduleLine(const JsonObject& row, const Clock& clock);
    // "Next visit · 12 Mar 2025" or "Next visit not scheduled".
    static QString nextVisitLine(const std::optional<JsonObject>& next);
    // "Next visit missing" (warning), "2 attempts recorded" (success) or "Message ready" (info).
    static QString messageState(bool hasNext, int sentCount);
    static ClinicalStatusTone messageTone(bool hasNext, int sentCount);
    // Whether the row's patient asked not to be messaged (false while the list is unknown).
    static bool optedOut(const JsonObject& row, const std::optional<QSet<QString>>& optedOutPhones);
    static constexpr const char* kOptedOutState = "Opted out of messages";
    // "12 March 2025 (Wednesday) at 10:30 AM", "12 March 2025 (Wednesday)" or "to be scheduled".
    static QString nextVisitDateText(const std::optional<JsonObject>& next, const Clock& clock);

    // The freed slot of a cancelled or missed visit: its day with the booked time of the row on
    // that day (the booking keeps the date itself at midnight), whether it has one; none when
    // the date cannot be read.
    struct FreedSlot {
        ClinicDateTime slot;
        bool hasTime = false;
    };
    static std::optional<FreedSlot> freedSlotOf(const JsonObject& row);
};

// The generations of the day's loads: each load takes the next one, and only the newest may
// publish what it read.
class TodaysAppointmentsLoadGate {
public:
    int begin() { return ++_generation; }
    bool isNewest(int generation) const { return generation == _generation; }
    int generation() const { return _generation; }

private:
    int _generation = 0;
};
