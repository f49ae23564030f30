/*
 * Reads stored, typed and ISO-8601 dates into QDate or ClinicDateTime, writes the storage texts,
 * and answers calendar questions such as age, birthday and closed day. The general reader tries
 * parseIso8601 first and falls back to the separator formats, while typed input and month names
 * have readers of their own. Text that names no real date comes back as an empty optional, not as
 * an exception or a rolled-over date. Nothing is kept between calls except constant tables and
 * patterns.
 */
#include "utils/clinic_date_utils.h"

#include "runtime/clock.h"
#include "runtime/text_utils.h"
#include "utils/value_text.h"

#include <QHash>
#include <climits>
#include <cstdio>

namespace {
constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000LL;

bool isAsciiDigit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }

// A run of ASCII digits as a non-negative int; refuses empty runs and runs too long
// to be a calendar field.
std::optional<int> digitRun(QStringView text)
{
    // Nine digits reach at most 999999999, which still fits a 32-bit int, so the loop below cannot
    // overflow.
    if (text.isEmpty() || text.size() > 9)
        return std::nullopt;
    int value = 0;
    for (QChar c : text) {
        if (!isAsciiDigit(c))
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

// Used where digitRun is too strict, such as for a signed year. The range is checked before
// narrowing, so a large number is refused instead of wrapping.
std::optional<int> intField(QStringView text)
{
    const auto v = ValueText::parseInteger(text);
    if (!v || *v < INT_MIN || *v > INT_MAX)
        return std::nullopt;
    return int(*v);
}

// The zone is lost here: a UTC value keeps its UTC clock reading, and parseIso8601 would read the
// resulting text back as local time.
QString isoWithoutZone(const ClinicDateTime& value)
{
    QString text = value.toIsoString();
    if (text.endsWith(u'Z'))
        text.chop(1);
    return text;
}
}  // namespace

const QString& ClinicDateUtils::_storageFormat()
{
    static const QString format = QStringLiteral("yyyy-MM-dd");
    return format;
}

const QStringList& ClinicDateUtils::_inputFormats()
{
    static const QStringList formats = {QStringLiteral("dd/MM/yyyy"), QStringLiteral("dd-MM-yyyy"),
                                        QStringLiteral("dd.MM.yyyy"), QStringLiteral("yyyy-MM-dd")};
    return formats;
}

const QRegularExpression& ClinicDateUtils::_storageDatePattern()
{
    // ASCII digits only: QRegularExpression's \d would also match other scripts' digits.
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}$"));
    return pattern;
}

QString ClinicDateUtils::storageDate(QDate date)
{
    if (!date.isValid())
        return QString();
    // _storageFormat(): four-digit zero-padded year, two-digit month and day.
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", date.year(), date.month(), date.day());
    return QString::fromLatin1(buf, n);
}

QString ClinicDateUtils::dayEnd(QDate date)
{
    if (!date.isValid())
        return QString();
    // Pairs with dayStart, which is the bare date: as text, "2024-05-12" sorts before any
    // "2024-05-12T..." because it is a prefix of it.
    return storageDate(date) + QStringLiteral("T23:59:59.999");
}

QString ClinicDateUtils::storageDateTime(const ClinicDateTime& date) { return isoWithoutZone(date); }

bool ClinicDateUtils::isStorageDate(QStringView value)
{
    // The pattern's "$" would also match before a final newline: hold the length too.
    if (value.size() != 10 || !_storageDatePattern().match(value).hasMatch())
        return false;
    // The pattern has matched, so each slice is all digits and digitRun has a value to
    // dereference. strictDate then refuses texts with the right shape but no such day, like
    // "2024-02-30".
    return strictDate(*digitRun(value.sliced(8, 2)), *digitRun(value.sliced(5, 2)), *digitRun(value.sliced(0, 4)))
        .has_value();
}

bool ClinicDateUtils::isStorageDate(const JsonValue& value)
{
    const QString* text = value.stringPtr();
    return text && isStorageDate(QStringView(*text));
}

std::optional<QDate> ClinicDateUtils::strictDate(int day, int month, int year)
{
    // The year needs its own check because QDate accepts negative years.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31)
        return std::nullopt;
    // QDate refuses a day past the month's end instead of rolling it over.
    if (!QDate::isValid(year, month, day))
        return std::nullopt;
    return QDate(year, month, day);
}

std::optional<ClinicDateTime> ClinicDateUtils::parseIso8601(QStringView text)
{
    // Groups: 1 year, 2 month, 3 day, 4 hour, 5 minute, 6 second, 7 fraction, 8 whole zone, 9
    // offset sign, 10 offset hours, 11 offset minutes. The year may take up to six digits but
    // backtracks when too few remain, so "20240512" splits into 2024, 05 and 12. The zone sits
    // inside the time part, so a date alone cannot carry one. "\z" refuses a trailing newline,
    // which "$" would let through.
    static const QRegularExpression pattern(QStringLiteral(
        "^([+-]?[0-9]{4,6})-?([0-9]{2})-?([0-9]{2})"
        "(?:[T ]([0-9]{2})(?::?([0-9]{2})(?::?([0-9]{2})(?:[.,]([0-9]+))?)?)?"
        "( ?[zZ]| ?([-+])([0-9]{2})(?::?([0-9]{2}))?)?)?\\z"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    // Only the year can carry a sign, which digitRun refuses; the other groups are plain digits by
    // the pattern.
    const auto year = intField(m.capturedView(1));
    const int month = *digitRun(m.capturedView(2));
    const int day = *digitRun(m.capturedView(3));
    if (!year)
        return std::nullopt;
    const int hour = m.hasCaptured(4) ? *digitRun(m.capturedView(4)) : 0;
    const int minute = m.hasCaptured(5) ? *digitRun(m.capturedView(5)) : 0;
    const int second = m.hasCaptured(6) ? *digitRun(m.capturedView(6)) : 0;
    int micros = 0;
    // Padding makes the fraction a count of microseconds: "5" becomes "500000", giving ms 500 and
    // us 0, while "1234567" is cut to "123456", giving 123 and 456. Group 7 holds at least one
    // digit, so five zeros are enough.
    if (m.hasCaptured(7)) {
        // Digits past the microsecond are dropped.
        const QString fraction = (m.captured(7) + QStringLiteral("00000")).left(6);
        micros = *digitRun(fraction);
    }
    const int ms = micros / 1000;
    const int us = micros % 1000;
    if (!m.hasCaptured(8)) {
        const ClinicDateTime local = ClinicDateTime::local(*year, month, day, hour, minute, second, ms, us);
        if (!local.isValid())
            return std::nullopt;
        return local;
    }
    // The fields are first taken as if they were UTC, then moved by the offset at the end.
    const ClinicDateTime asUtc = ClinicDateTime::utcFields(*year, month, day, hour, minute, second, ms, us);
    if (!asUtc.isValid())
        return std::nullopt;
    std::int64_t offsetMinutes = 0;
    if (m.hasCaptured(9)) {
        const int oh = *digitRun(m.capturedView(10));
        const int om = m.hasCaptured(11) ? *digitRun(m.capturedView(11)) : 0;
        if (oh > 23 || om > 59)
            return std::nullopt;
        offsetMinutes = (oh * 60 + om) * (m.capturedView(9) == u"-" ? -1 : 1);
    }
    // An offset ahead of UTC is subtracted: "2024-05-12T01:00+05:30" has offsetMinutes 330 and
    // becomes 19:30 UTC on 11 May.
    return asUtc.plusMicros(-offsetMinutes * 60 * 1000000LL);
}

// In "dd/MM/yyyy" the separator is at index 2; in "yyyy-MM-dd" index 2 is still a "y", so index 4
// is used. The month is the middle field in both orders. Field lengths are not checked, so
// "2/5/2024" is accepted, and a short year is taken as written, not expanded.
std::optional<QDate> ClinicDateUtils::_parseInputFormat(QStringView text, QStringView format)
{
    // The format's separator and field order; every field is a run of ASCII digits
    // of any length, and the whole text must match.
    const QChar separator = format[2] == u'y' ? format[4] : format[2];
    const bool yearFirst = format.startsWith(u'y');
    const QList<QStringView> parts = text.split(separator);
    if (parts.size() != 3)
        return std::nullopt;
    const auto a = digitRun(parts[0]);
    const auto b = digitRun(parts[1]);
    const auto c = digitRun(parts[2]);
    if (!a || !b || !c)
        return std::nullopt;
    const int year = yearFirst ? *a : *c;
    const int month = *b;
    const int day = yearFirst ? *c : *a;
    if (month < 1 || month > 12 || !QDate::isValid(year, month, day))
        return std::nullopt;
    return QDate(year, month, day);
}

std::optional<QDate> ClinicDateUtils::parseDate(const ClinicDateTime& value)
{
    if (!value.isValid())
        return std::nullopt;
    // A UTC value can change day here: 20:00 UTC on 11 May is 12 May in a zone five and a half
    // hours ahead.
    return value.toLocal().date();
}

std::optional<QDate> ClinicDateUtils::parseDate(QStringView value)
{
    const QString text = TextUtils::trim(value);
    if (text.isEmpty())
        return std::nullopt;
    if (const auto iso = parseIso8601(text))
        return iso->toLocal().date();
    // Reached by texts the ISO pattern refuses, such as "2024-5-2" with its one-digit fields. The
    // day-first hyphen format sees day 2024 there and fails, so the year-first one gets its turn.
    for (const QString& format : _inputFormats()) {
        if (const auto date = _parseInputFormat(text, format))
            return date;
    }
    return std::nullopt;
}

std::optional<QDate> ClinicDateUtils::parseDate(const JsonValue& value)
{
    if (value.isNull())
        return std::nullopt;
    return parseDate(QStringView(ValueText::of(value)));
}

std::optional<QDate> ClinicDateUtils::parseInputDate(QStringView text) { return parseInputDate(text, Clock::system()); }

// Exactly three parts are read as day, month and year, in that order only, so "2024-05-12" gives
// nothing here although parseDate reads it. Any other number of parts goes to parseDate, which
// covers forms like "20240512".
std::optional<QDate> ClinicDateUtils::parseInputDate(QStringView value, const Clock& clock)
{
    const QString text = TextUtils::trim(value);
    if (text.isEmpty())
        return std::nullopt;
    QList<QStringView> parts;
    qsizetype start = 0;
    // Runs one step past the last character so that the end of the text closes the final part.
    // Separators may be mixed, and the parts are views into `text`, which has to outlive them.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == u'-' || text[i] == u'/' || text[i] == u'.') {
            parts.append(QStringView(text).sliced(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() != 3)
        return parseDate(QStringView(text));
    const auto day = intField(parts[0]);
    const auto month = intField(parts[1]);
    auto year = intField(parts[2]);
    if (!day || !month || !year)
        return std::nullopt;
    if (*year < 100)
        year = expandTwoDigitYear(*year, ClinicDateTime::now(clock).date());
    if (!QDate::isValid(*year, *month, *day))
        return std::nullopt;
    return QDate(*year, *month, *day);
}

// Puts the year in the reference's century, or in the one before when it would lie more than five
// years ahead. With a reference in 2024, 29 gives 2029 and 30 gives 1930. Values outside 0 to 99
// come back unchanged.
int ClinicDateUtils::expandTwoDigitYear(int year, QDate reference)
{
    if (year < 0 || year > 99)
        return year;
    const int r = reference.year();
    // Keeps the remainder within 0 to 99 even for a negative reference year, where % alone would
    // give a negative one.
    const int rMod = ((r % 100) + 100) % 100;
    int result = (r - rMod) + year;
    if (year > rMod + 5)
        result -= 100;
    return result;
}

std::optional<QDate> ClinicDateUtils::parseMonthNameDate(QStringView value)
{
    static const QHash<QString, int> months = {
        {QStringLiteral("jan"), 1},       {QStringLiteral("january"), 1}, {QStringLiteral("feb"), 2},
        {QStringLiteral("february"), 2},  {QStringLiteral("mar"), 3},     {QStringLiteral("march"), 3},
        {QStringLiteral("apr"), 4},       {QStringLiteral("april"), 4},   {QStringLiteral("may"), 5},
        {QStringLiteral("jun"), 6},       {QStringLiteral("june"), 6},    {QStringLiteral("jul"), 7},
        {QStringLiteral("july"), 7},      {QStringLiteral("aug"), 8},     {QStringLiteral("august"), 8},
        {QStringLiteral("sep"), 9},       {QStringLiteral("sept"), 9},    {QStringLiteral("september"), 9},
        {QStringLiteral("oct"), 10},      {QStringLiteral("october"), 10}, {QStringLiteral("nov"), 11},
        {QStringLiteral("november"), 11}, {QStringLiteral("dec"), 12},    {QStringLiteral("december"), 12}};

    const QString lowered = TextUtils::trim(value).toLower();
    QString text;
    text.reserve(lowered.size());
    bool inSpace = false;
    bool hasLetter = false;
    // Folds each run of commas and whitespace into one space, so "May 12, 2024" becomes "may 12
    // 2024" and splits into exactly three words. A comma at either end leaves an empty word and
    // the text is refused.
    for (QChar c : lowered) {
        const bool space = c == u',' || TextUtils::isTrimmable(c.unicode());
        if (space) {
            if (!inSpace)
                text += u' ';
            inSpace = true;
            continue;
        }
        inSpace = false;
        if (c.unicode() >= u'a' && c.unicode() <= u'z')
            hasLetter = true;
        text += c;
    }
    // Purely numeric text leaves early; it belongs to the other readers.
    if (!hasLetter)
        return std::nullopt;
    const QStringList words = text.split(u' ');
    if (words.size() != 3)
        return std::nullopt;
    const auto month1 = months.constFind(words[1]);
    // Day-first order is tried before month-first. The year is not expanded, and strictDate has
    // the last word, so "31 Feb 2024" gives nothing.
    if (const auto first = intField(words[0]); first && month1 != months.constEnd()) {
        if (const auto third = intField(words[2]))
            return strictDate(*first, *month1, *third);
    }
    const auto month0 = months.constFind(words[0]);
    if (month0 != months.constEnd()) {
        const auto second = intField(words[1]);
        const auto third = intField(words[2]);
        if (second && third)
            return strictDate(*second, *month0, *third);
    }
    return std::nullopt;
}

bool ClinicDateUtils::isFutureDate(QDate date, const Clock& clock)
{
    return date > ClinicDateTime::now(clock).date();
}

int ClinicDateUtils::fullYearsBetween(QDate earlier, QDate later)
{
    // The difference in years is one too many until the anniversary is reached: from 29 February
    // 2000 to 28 February 2024 it is 24, lowered to 23. In a common year the anniversary of 29
    // February counts from 1 March.
    int years = later.year() - earlier.year();
    if (later.month() < earlier.month() || (later.month() == earlier.month() && later.day() < earlier.day()))
        --years;
    return years;
}

bool ClinicDateUtils::isSameLocalDate(const JsonValue& value, QDate date)
{
    const auto parsed = parseDate(value);
    return parsed && *parsed == date;
}

bool ClinicDateUtils::hasBirthdayToday(const JsonValue& dateOfBirth, QDate today)
{
    const auto parsed = parseDate(dateOfBirth);
    // The year plays no part, and someone born on 29 February matches only in leap years. An
    // unreadable birth date is simply no match.
    return parsed && parsed->month() == today.month() && parsed->day() == today.day();
}

QStringList ClinicDateUtils::localDayWindowUtc(const Clock& clock)
{
    // In a zone five and a half hours ahead of UTC, 12 May starts at 18:30 UTC on 11 May. The end
    // is a fixed 86400 seconds after the start.
    const Instant start = ClinicDateTime::localMidnight(ClinicDateTime::now(clock).date()).instant();
    return {start.toIsoString(), start.plusSeconds(86400).toIsoString()};
}

ClinicDateTime ClinicDateUtils::clinicalCalendarDay(const ClinicDateTime& date)
{
    const ClinicDateTime utc = date.toUtc();
    // Exactly midnight UTC is taken as a bare date and keeps its day, even where the local clock
    // still shows the evening before. Anything else is an actual moment: local midnight of 12 May
    // at +05:30 is 18:30 UTC on 11 May, so it is read locally and gives 12 May.
    const ClinicDateTime reading = utc.microsOfDay() != 0 ? date.toLocal() : utc;
    return ClinicDateTime::utcMidnight(reading.date());
}

ClinicDateTime ClinicDateUtils::resolveClosedDay(const ClinicDateTime& date, const ClinicDateTime& today)
{
    if (date.weekday() != 7)
        return date;
    const ClinicDateTime saturday = date.plusMicros(-kMicrosPerDay);
    const ClinicDateTime todayMidnight = ClinicDateTime::localMidnight(today.toLocal().date());
    // The comparison is strict and includes the time of day. For midnight on Sunday 12 May 2024, a
    // today of Friday 10 May gives Saturday 11 May; a today of Saturday 11 May gives Monday 13
    // May, since that Saturday midnight is not after itself. A Sunday at 10:00 would still move to
    // Saturday at 10:00 on that same day.
    if (saturday.isAfter(todayMidnight))
        return saturday;
    return date.plusMicros(kMicrosPerDay);
}
