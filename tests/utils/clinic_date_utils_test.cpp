#include "utils/clinic_date_utils.h"

#include "support/settable_clock.h"
#include "utils/date_slash_formatter.h"

#include <gtest/gtest.h>

namespace {
QDate d(int y, int m, int day) { return QDate(y, m, day); }

TEST(ClinicDateUtils, StrictDateRefusesRolloverAndOutOfRangeFields)
{
    struct Case {
        int day, month, year;
        bool valid;
    } cases[] = {
        {31, 4, 2024, false}, {30, 4, 2024, true},  {29, 2, 2024, true}, {29, 2, 2023, false},
        {29, 2, 1900, false}, {29, 2, 2000, true},  {1, 0, 2024, false}, {1, 13, 2024, false},
        {0, 1, 2024, false},  {32, 1, 2024, false}, {1, 1, 0, false},    {1, 1, 1, true},
    };
    for (const auto& c : cases) {
        const auto r = ClinicDateUtils::strictDate(c.day, c.month, c.year);
        EXPECT_EQ(r.has_value(), c.valid) << c.day << "/" << c.month << "/" << c.year;
        if (c.valid) {
            EXPECT_EQ(*r, d(c.year, c.month, c.day));
        }
    }
}

TEST(ClinicDateUtils, StorageFormsAndDayBounds)
{
    EXPECT_EQ(ClinicDateUtils::storageDate(d(2024, 2, 5)), QStringLiteral("2024-02-05"));
    EXPECT_EQ(ClinicDateUtils::storageDate(d(24, 5, 12)), QStringLiteral("0024-05-12"));
    EXPECT_EQ(ClinicDateUtils::dayStart(d(2024, 2, 5)), QStringLiteral("2024-02-05"));
    EXPECT_EQ(ClinicDateUtils::dayEnd(d(2024, 2, 5)), QStringLiteral("2024-02-05T23:59:59.999"));

    // A local value keeps its wall clock; a UTC value keeps its UTC reading; no zone.
    EXPECT_EQ(ClinicDateUtils::storageDateTime(ClinicDateTime::local(2024, 5, 12, 9, 5, 7, 40)),
              QStringLiteral("2024-05-12T09:05:07.040"));
    EXPECT_EQ(ClinicDateUtils::storageDateTime(ClinicDateTime::local(2024, 5, 12, 9, 5, 7, 40, 3)),
              QStringLiteral("2024-05-12T09:05:07.040003"));
    EXPECT_EQ(ClinicDateUtils::storageDateTime(ClinicDateTime::utcFields(2024, 5, 12, 20, 0)),
              QStringLiteral("2024-05-12T20:00:00.000"));
    // The calendar date of a UTC value is its UTC day.
    EXPECT_EQ(ClinicDateUtils::storageDate(ClinicDateTime::utcFields(2024, 5, 12, 20, 0)),
              QStringLiteral("2024-05-12"));
    EXPECT_EQ(ClinicDateUtils::storageDate(ClinicDateTime::utcFields(2024, 5, 12, 20, 0).toLocal()),
              QStringLiteral("2024-05-13"));
}

TEST(ClinicDateUtils, IsStorageDate)
{
    const struct {
        const char* text;
        bool expected;
    } cases[] = {
        {"2024-02-05", true},  {"2024-2-5", false},    {"2023-02-29", false}, {"2024-02-29", true},
        {" 2024-02-05", false}, {"2024-02-05T00:00", false}, {"0000-01-01", false}, {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClinicDateUtils::isStorageDate(QString::fromLatin1(c.text)), c.expected) << c.text;
    // Devanagari digits are not ASCII digits.
    EXPECT_FALSE(ClinicDateUtils::isStorageDate(QStringLiteral(u"२०२४-०२-०५")));
    EXPECT_FALSE(ClinicDateUtils::isStorageDate(JsonValue(20240205)));
    EXPECT_FALSE(ClinicDateUtils::isStorageDate(JsonValue()));
    EXPECT_TRUE(ClinicDateUtils::isStorageDate(JsonValue("2024-02-05")));
}

TEST(ClinicDateUtils, ParseDateReadsIsoThenInputFormats)
{
    const struct {
        const char* text;
        QDate expected;  // invalid: none
    } cases[] = {
        {"2024-05-12", d(2024, 5, 12)},
        {"  2024-05-12  ", d(2024, 5, 12)},
        {"2024-05-12T10:30:00", d(2024, 5, 12)},
        {"2024-05-12 10:30", d(2024, 5, 12)},
        {"2024-05-12T10:30:00.123456", d(2024, 5, 12)},
        // 20:00 UTC is 01:30 the next morning in India.
        {"2024-05-12T20:00:00Z", d(2024, 5, 13)},
        {"2024-05-12T20:00:00.000Z", d(2024, 5, 13)},
        {"2024-05-12T20:00:00+05:30", d(2024, 5, 12)},
        {"2024-05-12T18:00:00-0200", d(2024, 5, 13)},
        {"20240512", d(2024, 5, 12)},
        {"12/05/2024", d(2024, 5, 12)},
        {"1/5/2024", d(2024, 5, 1)},
        {"12-05-2024", d(2024, 5, 12)},
        {"12.05.2024", d(2024, 5, 12)},
        {"2024-5-1", d(2024, 5, 1)},
        {"31/02/2024", QDate()},
        {"12/13/2024", QDate()},
        {"2024-02-30", QDate()},
        {"2024-05-12T25:00", QDate()},
        {"12/05/2024 10:00", QDate()},
        {"12/05-2024", QDate()},
        {"", QDate()},
        {"   ", QDate()},
        {"yesterday", QDate()},
    };
    for (const auto& c : cases) {
        const auto r = ClinicDateUtils::parseDate(QString::fromLatin1(c.text));
        EXPECT_EQ(r.value_or(QDate()), c.expected) << c.text;
    }
    // The ISO reading holds the whole text: nothing after it, not even a newline.
    EXPECT_EQ(ClinicDateUtils::parseIso8601(QStringLiteral("2024-05-12\n")), std::nullopt);
    EXPECT_EQ(ClinicDateUtils::parseIso8601(QStringLiteral("2024-05-12T10:00:00.1234567+05:30")),
              ClinicDateTime::utcFields(2024, 5, 12, 4, 30, 0, 123, 456));
    EXPECT_EQ(ClinicDateUtils::parseDate(JsonValue()), std::nullopt);
    EXPECT_EQ(ClinicDateUtils::parseDate(JsonValue(20240512)), d(2024, 5, 12));
    EXPECT_EQ(ClinicDateUtils::parseDate(ClinicDateTime::utcFields(2024, 5, 12, 22, 0)), d(2024, 5, 13));
    EXPECT_EQ(ClinicDateUtils::parseDate(ClinicDateTime::local(2024, 5, 12, 23, 59)), d(2024, 5, 12));
}

TEST(ClinicDateUtils, ParseInputDateIsAlwaysDayMonthYear)
{
    SettableClock clock;
    clock.setLocal(2026, 3, 10, 12);
    const struct {
        const char* text;
        QDate expected;
    } cases[] = {
        {"31/02/2024", QDate()},
        {"1/2/24", d(2024, 2, 1)},
        {"1/2/31", d(2031, 2, 1)},
        {"1/2/32", d(1932, 2, 1)},
        {"01-02-2024", d(2024, 2, 1)},
        {"01.02.2024", d(2024, 2, 1)},
        {" 1 / 2 / 2024 ", d(2024, 2, 1)},
        {"+1/2/2024", d(2024, 2, 1)},
        {"2024-05-12", QDate()},  // three parts are day, month and year
        {"1/2/x", QDate()},
        {"1//2024", QDate()},
        {"20240512", d(2024, 5, 12)},  // no separators: read as any stored value
        {"1/2", QDate()},
        {"", QDate()},
    };
    for (const auto& c : cases) {
        const auto r = ClinicDateUtils::parseInputDate(QString::fromLatin1(c.text), clock);
        EXPECT_EQ(r.value_or(QDate()), c.expected) << c.text;
    }
}

TEST(ClinicDateUtils, TwoDigitYearPivot)
{
    const QDate ref2026 = d(2026, 6, 1);
    EXPECT_EQ(ClinicDateUtils::expandTwoDigitYear(0, ref2026), 2000);
    EXPECT_EQ(ClinicDateUtils::expandTwoDigitYear(31, ref2026), 2031);
    EXPECT_EQ(ClinicDateUtils::expandTwoDigitYear(32, ref2026), 1932);
    EXPECT_EQ(ClinicDateUtils::expandTwoDigitYear(99, ref2026), 1999);
    EXPECT_EQ(ClinicDateUtils::expandTwoDigitYear(100, ref2026), 100);
    EXPECT_EQ(ClinicDateUtils::expandTwoDigitYear(-1, ref2026), -1);
    // The window never reaches into the next century: late in one, every two-digit
    // year stays inside it.
    EXPECT_EQ(ClinicDateUtils::expandTwoDigitYear(3, d(2098, 1, 1)), 2003);
    EXPECT_EQ(ClinicDateUtils::expandTwoDigitYear(99, d(2098, 1, 1)), 2099);
    EXPECT_EQ(ClinicDateUtils::expandTwoDigitYear(5, d(2000, 1, 1)), 2005);
    EXPECT_EQ(ClinicDateUtils::expandTwoDigitYear(6, d(2000, 1, 1)), 1906);
}

TEST(ClinicDateUtils, MonthNameDates)
{
    const struct {
        const char* text;
        QDate expected;
    } cases[] = {
        {"12 May 2024", d(2024, 5, 12)},
        {"12 MAY 2024", d(2024, 5, 12)},
        {"12,may,2024", d(2024, 5, 12)},
        {"  12 ,  September   2024 ", d(2024, 9, 12)},
        {"12 sept 2024", d(2024, 9, 12)},
        {"May 12 2024", d(2024, 5, 12)},
        {"May 12, 2024", d(2024, 5, 12)},
        {"12 May 24", d(24, 5, 12)},  // the year is taken as written
        {"12th May 2024", QDate()},
        {"31 apr 2024", QDate()},
        {"12 Mai 2024", QDate()},
        {"12 May", QDate()},
        {"12 5 2024", QDate()},
        {"12 May 2024 extra", QDate()},
    };
    for (const auto& c : cases) {
        const auto r = ClinicDateUtils::parseMonthNameDate(QString::fromLatin1(c.text));
        EXPECT_EQ(r.value_or(QDate()), c.expected) << c.text;
    }
}

TEST(ClinicDateUtils, FullYearsBirthdaysAndSameDay)
{
    EXPECT_EQ(ClinicDateUtils::fullYearsBetween(d(2000, 6, 15), d(2026, 6, 14)), 25);
    EXPECT_EQ(ClinicDateUtils::fullYearsBetween(d(2000, 6, 15), d(2026, 6, 15)), 26);
    EXPECT_EQ(ClinicDateUtils::fullYearsBetween(d(2000, 2, 29), d(2025, 2, 28)), 24);
    EXPECT_EQ(ClinicDateUtils::fullYearsBetween(d(2000, 2, 29), d(2025, 3, 1)), 25);

    EXPECT_TRUE(ClinicDateUtils::hasBirthdayToday(JsonValue("1990-06-15"), d(2026, 6, 15)));
    EXPECT_TRUE(ClinicDateUtils::hasBirthdayToday(JsonValue("15/06/1990"), d(2026, 6, 15)));
    EXPECT_FALSE(ClinicDateUtils::hasBirthdayToday(JsonValue("1990-06-16"), d(2026, 6, 15)));
    EXPECT_FALSE(ClinicDateUtils::hasBirthdayToday(JsonValue(), d(2026, 6, 15)));
    EXPECT_FALSE(ClinicDateUtils::hasBirthdayToday(JsonValue("not a date"), d(2026, 6, 15)));

    EXPECT_TRUE(ClinicDateUtils::isSameLocalDate(JsonValue("2024-05-12T20:00:00Z"), d(2024, 5, 13)));
    EXPECT_FALSE(ClinicDateUtils::isSameLocalDate(JsonValue("2024-05-12T20:00:00Z"), d(2024, 5, 12)));
}

TEST(ClinicDateUtils, FutureDateAndUtcDayWindow)
{
    SettableClock clock;
    clock.setLocal(2024, 5, 12, 23, 59);
    EXPECT_FALSE(ClinicDateUtils::isFutureDate(d(2024, 5, 12), clock));
    EXPECT_TRUE(ClinicDateUtils::isFutureDate(d(2024, 5, 13), clock));
    EXPECT_FALSE(ClinicDateUtils::isFutureDate(d(2023, 5, 13), clock));

    // The Indian day 12 May runs from 18:30 UTC on the 11th to 18:30 UTC on the 12th.
    EXPECT_EQ(ClinicDateUtils::localDayWindowUtc(clock),
              QStringList({QStringLiteral("2024-05-11T18:30:00.000Z"), QStringLiteral("2024-05-12T18:30:00.000Z")}));
}

TEST(ClinicDateUtils, ClinicalCalendarDay)
{
    // A UTC midnight keeps its day; everything else is read as its local day.
    EXPECT_EQ(ClinicDateUtils::clinicalCalendarDay(ClinicDateTime::utcFields(2024, 5, 12)),
              ClinicDateTime::utcFields(2024, 5, 12));
    EXPECT_EQ(ClinicDateUtils::clinicalCalendarDay(ClinicDateTime::utcFields(2024, 5, 12, 20, 0)),
              ClinicDateTime::utcFields(2024, 5, 13));
    EXPECT_EQ(ClinicDateUtils::clinicalCalendarDay(ClinicDateTime::utcFields(2024, 5, 12, 0, 0, 0, 0, 1)),
              ClinicDateTime::utcFields(2024, 5, 12));
    // Local midnight of 12 May is 18:30 UTC on the 11th: still the 12th.
    EXPECT_EQ(ClinicDateUtils::clinicalCalendarDay(ClinicDateTime::local(2024, 5, 12)),
              ClinicDateTime::utcFields(2024, 5, 12));
}

TEST(ClinicDateUtils, ResolveClosedSunday)
{
    // Wednesday 8 May 2024 is today; Sunday 12 May is four days ahead.
    const ClinicDateTime today = ClinicDateTime::local(2024, 5, 8, 10);
    const struct {
        ClinicDateTime date;
        ClinicDateTime expected;
        const char* what;
    } cases[] = {
        {ClinicDateTime::local(2024, 5, 12), ClinicDateTime::local(2024, 5, 11), "Sunday ahead"},
        {ClinicDateTime::local(2024, 5, 5), ClinicDateTime::local(2024, 5, 6), "past Sunday"},
        {ClinicDateTime::local(2024, 5, 10), ClinicDateTime::local(2024, 5, 10), "Friday"},
        {ClinicDateTime::local(2024, 5, 13, 9), ClinicDateTime::local(2024, 5, 13, 9), "Monday"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClinicDateUtils::resolveClosedDay(c.date, today), c.expected) << c.what;

    // Saturday 11 May is today: a Sunday at midnight moves to Monday, one with a time
    // of day to the Saturday (still later than today's midnight).
    const ClinicDateTime saturday = ClinicDateTime::local(2024, 5, 11, 8);
    EXPECT_EQ(ClinicDateUtils::resolveClosedDay(ClinicDateTime::local(2024, 5, 12), saturday),
              ClinicDateTime::local(2024, 5, 13));
    EXPECT_EQ(ClinicDateUtils::resolveClosedDay(ClinicDateTime::local(2024, 5, 12, 11, 30), saturday),
              ClinicDateTime::local(2024, 5, 11, 11, 30));
    // Today is the Sunday itself.
    EXPECT_EQ(ClinicDateUtils::resolveClosedDay(ClinicDateTime::local(2024, 5, 12), ClinicDateTime::local(2024, 5, 12, 9)),
              ClinicDateTime::local(2024, 5, 13));
}

TEST(DateSlashFormatter, FormatsTypedAndPastedDates)
{
    using V = DateSlashFormatter::EditingValue;
    const struct {
        V input;
        V expected;
    } cases[] = {
        {{"12", 2}, {"12", 2}},
        {{"123", 3}, {"12/3", 4}},
        {{"1234", 4}, {"12/34", 5}},
        {{"12345", 5}, {"12/34/5", 7}},
        {{"120520241", 9}, {"12/05/2024", 10}},
        {{"12-05-2024", 10}, {"12/05/2024", 10}},
        {{"", 0}, {"", 0}},
        {{"ab", 2}, {"", 0}},
        // Cursor after the third digit of a pasted value stays after that digit.
        {{"12-05-2024", 4}, {"12/05/2024", 4}},
        // Cursor before the first digit.
        {{"12/05/2024", 0}, {"12/05/2024", 0}},
        // An out-of-range cursor is clamped.
        {{"1205", 99}, {"12/05", 5}},
        // Devanagari digits are dropped.
        {{QStringLiteral(u"१२"), 2}, {"", 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DateSlashFormatter::formatEditUpdate({}, c.input), c.expected) << c.input.text.toStdString();
}
}  // namespace
