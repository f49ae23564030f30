#pragma once

#include "runtime/instant.h"

#include <QDate>
#include <QString>
#include <compare>
#include <cstdint>

class Clock;

// A point in time together with the zone its calendar fields are read in: the
// device's local zone, or UTC. This is the clinic's "date-time value": stored
// times are written from its own fields (a UTC value keeps its UTC clock
// reading), and calendar rules read the day in its own zone. Microseconds are
// kept throughout (QDateTime stops at milliseconds, so it is used only for the
// zone conversion of whole milliseconds).
class ClinicDateTime {
public:
    ClinicDateTime() = default;
    static ClinicDateTime fromInstant(Instant instant, bool utc = false) { return ClinicDateTime(instant, utc); }
    static ClinicDateTime now(const Clock& clock);

    // From calendar fields in the local zone (or UTC). Fields out of range give an
    // invalid value (isValid() false); nothing rolls over.
    static ClinicDateTime local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                                int millisecond = 0, int microsecond = 0);
    static ClinicDateTime utcFields(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                                    int millisecond = 0, int microsecond = 0);
    static ClinicDateTime localMidnight(QDate date) { return local(date.year(), date.month(), date.day()); }
    static ClinicDateTime utcMidnight(QDate date) { return utcFields(date.year(), date.month(), date.day()); }

    bool isValid() const { return _valid; }
    bool isUtc() const { return _utc; }
    Instant instant() const { return _instant; }
    ClinicDateTime toLocal() const { return ClinicDateTime(_instant, false, _valid); }
    ClinicDateTime toUtc() const { return ClinicDateTime(_instant, true, _valid); }
    ClinicDateTime plusMicros(std::int64_t micros) const;

    // Calendar fields in the value's own zone.
    QDate date() const;
    int year() const { return date().year(); }
    int month() const { return date().month(); }
    int day() const { return date().day(); }
    int hour() const { return int(microsOfDay() / 3600000000LL); }
    int minute() const { return int(microsOfDay() / 60000000LL % 60); }
    int second() const { return int(microsOfDay() / 1000000LL % 60); }
    int millisecond() const { return int(microsOfDay() / 1000 % 1000); }
    int microsecond() const { return int(microsOfDay() % 1000); }
    std::int64_t microsOfDay() const;
    // Monday 1 to Sunday 7.
    int weekday() const { return date().dayOfWeek(); }

    // ISO-8601 extended form of the own fields: "YYYY-MM-DDTHH:MM:SS.mmm", three more
    // digits when the microseconds are not zero, and "Z" only for a UTC value. Years
    // outside 0..9999 are written with a sign and six digits.
    QString toIsoString() const;

    // Same instant and same zone.
    bool operator==(const ClinicDateTime& other) const
    {
        return _valid == other._valid && _instant == other._instant && _utc == other._utc;
    }
    // Ordered by instant only.
    std::strong_ordering compareInstant(const ClinicDateTime& other) const { return _instant <=> other._instant; }
    bool isBefore(const ClinicDateTime& other) const { return _instant < other._instant; }
    bool isAfter(const ClinicDateTime& other) const { return _instant > other._instant; }

private:
    ClinicDateTime(Instant instant, bool utc, bool valid = true) : _instant(instant), _utc(utc), _valid(valid) {}
    // Offset of the local zone from UTC at this instant, in seconds (0 for UTC).
    std::int64_t offsetSeconds() const;

    Instant _instant;
    bool _utc = false;
    bool _valid = false;
};
