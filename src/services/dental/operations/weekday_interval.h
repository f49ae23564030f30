#pragma once

#include "runtime/json_value.h"

#include <QList>
#include <QString>

// A weekly span of minutes: weekday 1 to 7, from startMinute (0 to 1439) up to but not
// including endMinute (1 to 1440, after the start). Equal when the canonical texts are equal.
class WeekdayInterval {
public:
    // The codes of one list of intervals (too many, a duplicate, two overlapping on one day).
    struct ListCodes {
        QString tooMany;
        QString duplicate;
        QString overlap;
    };
    static constexpr int MaxIntervals = 64;

    // FormatError "dental_weekday_interval_weekday_invalid", then
    // "dental_weekday_interval_minutes_invalid".
    WeekdayInterval(std::int64_t weekday, std::int64_t startMinute, std::int64_t endMinute);
    // A map of exactly "end_minute", "start_minute", "weekday", all integers:
    // "dental_weekday_interval_fields_invalid", "_field_invalid", "_types_invalid", then the
    // constructor's codes.
    static WeekdayInterval fromJson(const JsonValue& value);
    // At most 64, no two equal, no two overlapping on a weekday (touching ones may); the list
    // sorted by weekday, start, end.
    static QList<WeekdayInterval> capture(const QList<WeekdayInterval>& given, const ListCodes& codes);

    JsonObject toJson() const;
    QString canonicalJson() const;

    int weekday() const { return _weekday; }
    int startMinute() const { return _startMinute; }
    int endMinute() const { return _endMinute; }
    bool operator==(const WeekdayInterval& other) const { return canonicalJson() == other.canonicalJson(); }

private:
    int _weekday;
    int _startMinute;
    int _endMinute;
};

size_t qHash(const WeekdayInterval& interval, size_t seed = 0);
