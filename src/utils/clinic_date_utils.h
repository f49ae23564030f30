#pragma once

#include "runtime/json_value.h"
#include "utils/clinic_date_time.h"

#include <QDate>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>

class Clock;

// The clinic's date rules: the storage form of a calendar date, the tolerant
// reading of stored and typed values, the strict check of a day-month-year
// triple, the text bounds of a day used in queries, and a few calendar rules.
// Pure functions; the ones that need "today" take the device clock.
//
// Calendar dates are QDate (a date is the device's local calendar day unless an
// operation says UTC); date-time values are ClinicDateTime.
class ClinicDateUtils {
public:
    ClinicDateUtils() = delete;

    // "yyyy-MM-dd" of the value's calendar date (in the value's own zone).
    static QString storageDate(QDate date);
    static QString storageDate(const ClinicDateTime& date) { return storageDate(date.date()); }
    static QString dayStart(QDate date) { return storageDate(date); }
    static QString dayStart(const ClinicDateTime& date) { return storageDate(date); }
    // "yyyy-MM-ddT23:59:59.999" of the calendar date.
    static QString dayEnd(QDate date);
    static QString dayEnd(const ClinicDateTime& date) { return dayEnd(date.date()); }
    // The value's own fields in ISO-8601 extended form, never with a zone.
    static QString storageDateTime(const ClinicDateTime& date);

    // True for a text in storage form that names an existing date; false for any
    // value that is not text.
    static bool isStorageDate(QStringView value);
    static bool isStorageDate(const JsonValue& value);
    static bool isStorageDate(const QString& value) { return isStorageDate(QStringView(value)); }

    // The date when year >= 1, month 1..12, day 1..31 and nothing rolls over.
    static std::optional<QDate> strictDate(int day, int month, int year);

    // Any value as a local calendar date (see the reading rules in the .cpp).
    static std::optional<QDate> parseDate(const ClinicDateTime& value);
    static std::optional<QDate> parseDate(QStringView value);
    static std::optional<QDate> parseDate(const JsonValue& value);
    static std::optional<QDate> parseDate(const QString& value) { return parseDate(QStringView(value)); }
    // A typed day/month/year (separators "-", "/" or "."), two-digit years expanded
    // against today's year.
    static std::optional<QDate> parseInputDate(QStringView text, const Clock& clock);
    static std::optional<QDate> parseInputDate(QStringView text);
    static int expandTwoDigitYear(int year, QDate reference);
    // "12 May 2024", "12-may,2024", "May 12 2024" (no ordinals, year as written).
    static std::optional<QDate> parseMonthNameDate(QStringView text);

    // The ISO-8601 reading shared by the date readers and the models: a date alone
    // (extended or basic form), or with a time after "T" or a space, optionally with
    // a fraction and "Z" or a numeric offset. A value with a zone comes back as UTC,
    // one without as local. Fields beyond their range are refused, never rolled over.
    static std::optional<ClinicDateTime> parseIso8601(QStringView text);

    static bool isFutureDate(QDate date, const Clock& clock);
    static bool isFutureDate(const ClinicDateTime& date, const Clock& clock) { return isFutureDate(date.date(), clock); }
    static int fullYearsBetween(QDate earlier, QDate later);
    static bool isSameLocalDate(const JsonValue& value, QDate date);
    static bool hasBirthdayToday(const JsonValue& dateOfBirth, QDate today);
    // Start and end of today (local) as two UTC texts ending in "Z".
    static QStringList localDayWindowUtc(const Clock& clock);
    // The UTC midnight of the day the value names (a UTC midnight keeps its day; any
    // other value is read as the local day it falls on).
    static ClinicDateTime clinicalCalendarDay(const ClinicDateTime& date);
    // A Sunday moves to the Saturday before it when that is still ahead of today's
    // local midnight, else to the Monday after it; other days are unchanged.
    static ClinicDateTime resolveClosedDay(const ClinicDateTime& date, const ClinicDateTime& today);

private:
    static const QString& _storageFormat();
    static const QStringList& _inputFormats();
    static const QRegularExpression& _storageDatePattern();
    static std::optional<QDate> _parseInputFormat(QStringView text, QStringView format);
};
