/*
 * Checks the repeat rules for a course of appointments: reading and writing them as RRULE text,
 * expanding them into dates, and describing them in words. A Recurrence can be constructed with
 * values that cannot be booked, so parsing rejects such values while expand and describe have
 * their own answer for them. Expansion avoids Sundays, and much of what is tested concerns which
 * way a Sunday moves.
 */
#include "services/appointments/recurrence.h"

#include <gtest/gtest.h>

namespace {

struct RuleCase {
    const char* text;
    std::optional<Recurrence> expected;
};

TEST(Recurrence, ReadsOnlyTheBookableSubset)
{
    // Keys may be in lower case, INTERVAL defaults to 1, and spaces around the text or a value are
    // ignored, but not a space after a key. FREQ and COUNT are required. A part that is not
    // understood, even the empty one after a trailing semicolon, refuses the whole rule, so that a
    // course is not booked with part of its rule ignored. A count of 52 is accepted and 53 is not.
    const RuleCase cases[] = {
        {"FREQ=WEEKLY;INTERVAL=1;COUNT=6", Recurrence(RecurrenceUnit::weekly, 1, 6)},
        {"freq=daily;count=3", Recurrence(RecurrenceUnit::daily, 1, 3)},
        {"FREQ=DAILY;COUNT= 2", Recurrence(RecurrenceUnit::daily, 1, 2)},
        {"  FREQ=WEEKLY;INTERVAL=3;COUNT=52  ", Recurrence(RecurrenceUnit::weekly, 3, 52)},
        {"FREQ=WEEKLY;COUNT=2;COUNT=4", Recurrence(RecurrenceUnit::weekly, 1, 4)},  // the later pair wins
        {"FREQ=WEEKLY;COUNT=6;", std::nullopt},
        {"FREQ=WEEKLY;INTERVAL=1;COUNT=53", std::nullopt},
        {"FREQ=WEEKLY;INTERVAL=0;COUNT=4", std::nullopt},
        {"FREQ=MONTHLY;COUNT=3", std::nullopt},
        {"FREQ=WEEKLY;COUNT=4;BYDAY=MO", std::nullopt},
        {"FREQ =WEEKLY;COUNT=4", std::nullopt},
        {"FREQ=WEEKLY;INTERVAL=1", std::nullopt},
        {"FREQ=WEEKLY;COUNT=x", std::nullopt},
        {"=WEEKLY;COUNT=4", std::nullopt},
        {"COUNT=4", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const RuleCase& c : cases) {
        EXPECT_EQ(Recurrence::tryParseRrule(QString::fromUtf8(c.text)), c.expected) << c.text;
    }
    EXPECT_EQ(Recurrence::tryParseRrule(nullptr), std::nullopt);
}

TEST(Recurrence, WritesTheTextItReads)
{
    const Recurrence weekly(RecurrenceUnit::weekly, 1, 6);
    EXPECT_EQ(weekly.toRrule(), u"FREQ=WEEKLY;INTERVAL=1;COUNT=6");
    EXPECT_EQ(Recurrence::tryParseRrule(weekly.toRrule()), weekly);
    // Writing does not validate: a count of 0 is written out as it stands, though a rule outside
    // the bookable range is refused when read.
    EXPECT_EQ(Recurrence(RecurrenceUnit::daily, 2, 0).toRrule(), u"FREQ=DAILY;INTERVAL=2;COUNT=0");
    EXPECT_EQ(RecurrenceUnits::logName(RecurrenceUnit::daily), u"RecurrenceUnit.daily");
    EXPECT_EQ(RecurrenceUnits::tryParse(QStringLiteral(" weekly ")), RecurrenceUnit::weekly);
    EXPECT_EQ(RecurrenceUnits::tryParse(nullptr), std::nullopt);
}

// The five numbers are year, month, day, hour and minute; seconds are left at zero, as expand
// leaves them for a bookable rule.
QList<ClinicDateTime> locals(std::initializer_list<std::array<int, 5>> fields)
{
    QList<ClinicDateTime> out;
    for (const auto& f : fields)
        out.append(ClinicDateTime::local(f[0], f[1], f[2], f[3], f[4]));
    return out;
}

// Dates are counted from the original start and then moved, so one move does not shift the rest: a
// start on 2 March gives 2, 9, 16 and 23, which become 3, 8, 15 and 22. A Sunday goes back to
// Saturday at the same time if that is later than midnight of the start day, otherwise on to
// Monday. This is why a daily course from Saturday at 00:00 gets two Mondays, while one from 10:00
// gets two Saturdays.
TEST(Recurrence, ExpandsOffSundays)
{
    // Starting on a Sunday at midnight: the Saturday before is not after the start
    // day, so the first date moves forward; later Sundays move back.
    EXPECT_EQ(Recurrence(RecurrenceUnit::weekly, 1, 4).expand(ClinicDateTime::local(2025, 3, 2)),
              locals({{2025, 3, 3, 0, 0}, {2025, 3, 8, 0, 0}, {2025, 3, 15, 0, 0}, {2025, 3, 22, 0, 0}}));
    // Saturday at midnight: the Sunday moves to Monday, giving two Mondays.
    EXPECT_EQ(Recurrence(RecurrenceUnit::daily, 1, 3).expand(ClinicDateTime::local(2025, 3, 1)),
              locals({{2025, 3, 1, 0, 0}, {2025, 3, 3, 0, 0}, {2025, 3, 3, 0, 0}}));
    // Saturday at 10:00: the Sunday moves back to the Saturday.
    EXPECT_EQ(Recurrence(RecurrenceUnit::daily, 1, 3).expand(ClinicDateTime::local(2025, 3, 1, 10)),
              locals({{2025, 3, 1, 10, 0}, {2025, 3, 1, 10, 0}, {2025, 3, 3, 10, 0}}));
    // Month and year ends roll over; seconds are dropped.
    EXPECT_EQ(Recurrence(RecurrenceUnit::weekly, 2, 3).expand(ClinicDateTime::local(2025, 12, 17, 9, 30)),
              locals({{2025, 12, 17, 9, 30}, {2025, 12, 31, 9, 30}, {2026, 1, 14, 9, 30}}));
    // 09:30:45 becomes 09:30 in the first date as well as in the later ones.
    EXPECT_EQ(Recurrence(RecurrenceUnit::weekly, 1, 2).expand(ClinicDateTime::local(2025, 3, 5, 9, 30, 45)),
              locals({{2025, 3, 5, 9, 30}, {2025, 3, 12, 9, 30}}));
    // A rule this clinic cannot book gives the start alone, unmoved (even a Sunday).
    const ClinicDateTime sunday = ClinicDateTime::local(2025, 3, 2, 11, 15, 20);
    // The 20 seconds survive here, since the start is handed back before any rounding or moving.
    // Callers get one date, not an empty list, for a count of 0, an interval of 0 or a count of
    // 53.
    EXPECT_EQ(Recurrence(RecurrenceUnit::weekly, 1, 0).expand(sunday), QList<ClinicDateTime>{sunday});
    EXPECT_EQ(Recurrence(RecurrenceUnit::weekly, 0, 3).expand(sunday), QList<ClinicDateTime>{sunday});
    EXPECT_EQ(Recurrence(RecurrenceUnit::weekly, 1, 53).expand(sunday), QList<ClinicDateTime>{sunday});
}

TEST(Recurrence, DescribesItself)
{
    // An interval of 1 leaves the number out and uses the singular unit.
    EXPECT_EQ(Recurrence(RecurrenceUnit::weekly, 2, 6).describe(), u"Every 2 weeks, 6 appointments, moving off Sundays");
    EXPECT_EQ(Recurrence(RecurrenceUnit::daily, 1, 1).describe(), u"Every day, 1 appointments, moving off Sundays");
    EXPECT_EQ(Recurrence(RecurrenceUnit::weekly, 1, 4).describe(), u"Every week, 4 appointments, moving off Sundays");
    EXPECT_EQ(Recurrence(RecurrenceUnit::daily, 3, 2).describe(), u"Every 3 days, 2 appointments, moving off Sundays");
    // Both a zero count and a zero interval give this sentence in place of a description.
    EXPECT_EQ(Recurrence(RecurrenceUnit::weekly, 1, 0).describe(), u"Not a course this app can book.");
    EXPECT_EQ(Recurrence(RecurrenceUnit::daily, 0, 5).describe(), u"Not a course this app can book.");
}

}  // namespace
