#pragma once

#include "services/appointments/recurrence_unit.h"
#include "utils/clinic_date_time.h"

#include <QList>
#include <QString>
#include <optional>

// The rule of a course of appointments: a small subset of the iCalendar RRULE
// syntax, "FREQ=WEEKLY;INTERVAL=1;COUNT=6". Every course moves its dates off
// Sundays. Other parts of the system read the rule text back from appointment
// rows, so its written form is fixed.
class Recurrence {
public:
    static constexpr int kMaxCount = 52;

    Recurrence(RecurrenceUnit freq, int interval, int count) : _freq(freq), _interval(interval), _count(count) {}

    RecurrenceUnit freq() const { return _freq; }
    int interval() const { return _interval; }
    int count() const { return _count; }
    // Interval 1 or more and count 1 to 52.
    bool isBookable() const { return _interval >= 1 && _count >= 1 && _count <= kMaxCount; }

    QString toRrule() const;
    // The rule, or nullopt for any text this clinic cannot book (never an error).
    static std::optional<Recurrence> tryParseRrule(const QString* text);
    static std::optional<Recurrence> tryParseRrule(const QString& text) { return tryParseRrule(&text); }

    // The course's dates in order, each moved off Sunday; a rule that is not
    // bookable gives the start alone, unmoved.
    QList<ClinicDateTime> expand(const ClinicDateTime& start) const;
    QString describe() const;

    bool operator==(const Recurrence& other) const = default;

private:
    RecurrenceUnit _freq;
    int _interval;
    int _count;
};
