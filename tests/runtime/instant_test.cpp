/*
 * Checks a UTC time value counted in microseconds from 1970, mostly against fixed texts and Qt's
 * date classes. Three paths are covered: from a count to ISO text and fields, from calendar fields
 * to a checked instant, and to and from QDateTime, which keeps milliseconds only. The recurring
 * risk is time before the epoch, where division must round down and not towards zero. The
 * day-number conversions are tested on their own, in both directions.
 */
#include "runtime/instant.h"

#include <QDateTime>
#include <QTimeZone>
#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// toIsoString shows three decimals when the microseconds are whole milliseconds and six otherwise;
// toIsoMicros has six in each case.
struct IsoCase {
    std::int64_t micros;
    const char* iso;       // toIsoString
    const char* isoMicros; // toIsoMicros
};

TEST(Instant, IsoRenderingsAddMicrosOnlyWhenPresent)
{
    // Take -1000001: rounded down it is second -2 plus 999999 microseconds, which reads
    // 23:59:58.999999. Rounding towards zero would give second -1 and a negative fraction.
    const IsoCase cases[] = {
        {0, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00.000000Z"},
        {1, "1970-01-01T00:00:00.000001Z", "1970-01-01T00:00:00.000001Z"},
        {1000, "1970-01-01T00:00:00.001Z", "1970-01-01T00:00:00.001000Z"},
        {1001, "1970-01-01T00:00:00.001001Z", "1970-01-01T00:00:00.001001Z"},
        {999999, "1970-01-01T00:00:00.999999Z", "1970-01-01T00:00:00.999999Z"},
        {1000000, "1970-01-01T00:00:01.000Z", "1970-01-01T00:00:01.000000Z"},
        // Before the epoch the fields still count forward within their second.
        {-1, "1969-12-31T23:59:59.999999Z", "1969-12-31T23:59:59.999999Z"},
        {-1000, "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999000Z"},
        {-1000000, "1969-12-31T23:59:59.000Z", "1969-12-31T23:59:59.000000Z"},
        {-1000001, "1969-12-31T23:59:58.999999Z", "1969-12-31T23:59:58.999999Z"},
        {-86400000000, "1969-12-31T00:00:00.000Z", "1969-12-31T00:00:00.000000Z"},
        // Year and leap-day boundaries.
        {1704067199999999, "2023-12-31T23:59:59.999999Z", "2023-12-31T23:59:59.999999Z"},
        {1704067200000000, "2024-01-01T00:00:00.000Z", "2024-01-01T00:00:00.000000Z"},
        {1709164800000000, "2024-02-29T00:00:00.000Z", "2024-02-29T00:00:00.000000Z"},
        {951782400000000, "2000-02-29T00:00:00.000Z", "2000-02-29T00:00:00.000000Z"},
        {4107542400000000, "2100-03-01T00:00:00.000Z", "2100-03-01T00:00:00.000000Z"},  // 2100 has no Feb 29
        {-62135596800000000, "0001-01-01T00:00:00.000Z", "0001-01-01T00:00:00.000000Z"},
        {253402300799999000, "9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999000Z"},
        // Outside four-digit years: the expanded six-digit form with a sign.
        {253402300800000000, "+010000-01-01T00:00:00.000Z", "+010000-01-01T00:00:00.000000Z"},
        {-62167219200000000, "0000-01-01T00:00:00.000Z", "0000-01-01T00:00:00.000000Z"},
        {-62198755200000000, "-000001-01-01T00:00:00.000Z", "-000001-01-01T00:00:00.000000Z"},
    };
    for (const IsoCase& c : cases) {
        const Instant t = Instant::fromMicros(c.micros);
        EXPECT_EQ(t.toIsoString(), QLatin1String(c.iso)) << c.micros;
        EXPECT_EQ(t.toIsoMicros(), QLatin1String(c.isoMicros)) << c.micros;
    }
}

TEST(Instant, MicroFormIsAlways27CharactersAndAgreesWithQDateTime)
{
    // Random instants from 1600 to 2400 (fixed seed): the millisecond part agrees with
    // Qt's own ISO text, the micro form keeps its fixed width.
    std::mt19937_64 rng(20240229);
    // Years in this range have four digits; the signed six-digit form would break the fixed width
    // of 27.
    const std::int64_t from = -11676096000000000;  // 1600-01-01
    const std::int64_t to = 13569465600000000;     // 2400-01-01
    std::uniform_int_distribution<std::int64_t> dist(from, to);
    for (int i = 0; i < 20000; ++i) {
        const std::int64_t micros = dist(rng);
        const Instant t = Instant::fromMicros(micros);
        const QString micro = t.toIsoMicros();
        ASSERT_EQ(micro.size(), 27) << micros;
        const QString qt = QDateTime::fromMSecsSinceEpoch(t.millis(), Qt::UTC).toString(Qt::ISODateWithMs);
        // The first 23 characters run up to the milliseconds, the finest part that QDateTime can
        // show.
        ASSERT_EQ(micro.left(23), qt.left(23)) << micros;
        const QString iso = t.toIsoString();
        // This is the rule that picks the short form: with no microseconds below the millisecond
        // the text equals Qt's, otherwise it equals the micro form.
        if (t.microsOfSecond() % 1000 == 0)
            ASSERT_EQ(iso, qt) << micros;
        else
            ASSERT_EQ(iso, micro) << micros;
    }
}

TEST(Instant, FieldsFloorBeforeTheEpoch)
{
    // In C++ -1 / 1000 is 0, which would put this instant in the millisecond after the epoch.
    // Rounded down, it is millisecond -1 and second -1, and 999999 microseconds into that second.
    const Instant t = Instant::fromMicros(-1);
    EXPECT_EQ(t.millis(), -1);
    EXPECT_EQ(t.seconds(), -1);
    EXPECT_EQ(t.microsOfSecond(), 999999);
    EXPECT_EQ(Instant::fromMicros(-1000).millis(), -1);
    // One microsecond past a whole millisecond already belongs to the one before: -1001 lies
    // between -2000 and -1000.
    EXPECT_EQ(Instant::fromMicros(-1001).millis(), -2);
    EXPECT_EQ(Instant::fromMicros(1999).millis(), 1);
    EXPECT_EQ(Instant::fromMillis(-5).micros(), -5000);
    EXPECT_LT(Instant::fromMicros(-1), Instant::fromMicros(0));
    // 7 + 2000 + 1000000 - 7 = 1002000.
    EXPECT_EQ(Instant::fromMicros(7).plusMillis(2).plusSeconds(1).plusMicros(-7), Instant::fromMicros(1002000));
}

TEST(Instant, FromUtcChecksEveryField)
{
    bool ok = false;
    EXPECT_EQ(Instant::fromUtc(2024, 2, 29, 23, 59, 59, 999999, &ok).toIsoString(), QStringLiteral("2024-02-29T23:59:59.999999Z"));
    EXPECT_TRUE(ok);
    struct Bad {
        int y, mo, d, h, mi, s, us;
    };
    // Each row has a single field out of range. 2023 and 2100 are both without a 29 February: 2100
    // divides by 100 but not by 400.
    const Bad bad[] = {{2023, 2, 29, 0, 0, 0, 0}, {2024, 13, 1, 0, 0, 0, 0}, {2024, 4, 31, 0, 0, 0, 0},
                       {2024, 1, 0, 0, 0, 0, 0},  {2024, 1, 1, 24, 0, 0, 0}, {2024, 1, 1, 0, 60, 0, 0},
                       {2024, 1, 1, 0, 0, 60, 0}, {2024, 1, 1, 0, 0, 0, 1000000}, {2024, 1, 1, 0, 0, 0, -1},
                       {2100, 2, 29, 0, 0, 0, 0}};
    for (const Bad& b : bad) {
        // Set to true before each call, so a call that left the flag untouched would fail the
        // check below.
        ok = true;
        EXPECT_EQ(Instant::fromUtc(b.y, b.mo, b.d, b.h, b.mi, b.s, b.us, &ok), Instant());
        EXPECT_FALSE(ok) << b.y << '-' << b.mo << '-' << b.d << ' ' << b.h << ':' << b.mi << ':' << b.s << '.' << b.us;
    }
}

TEST(Instant, QDateTimeEdgesAreUtcAndTruncateToMilliseconds)
{
    // Tests run with TZ=Asia/Kolkata: 20:00 UTC is already the next day there, and the
    // instant's date must still be the UTC one.
    const Instant evening = Instant::fromUtc(2024, 1, 1, 20, 0, 0, 123456);
    // Kolkata is 5:30 ahead, so local time there is 01:30 on 2 January.
    EXPECT_EQ(evening.utcDate(), QDate(2024, 1, 1));
    const QDateTime dt = evening.toQDateTime();
    EXPECT_EQ(dt.timeSpec(), Qt::UTC);
    EXPECT_EQ(dt.toMSecsSinceEpoch(), evening.millis());  // 123456 us -> 123 ms
    // Rounded down again: the result is one millisecond before the epoch, not the epoch itself.
    EXPECT_EQ(Instant::fromMicros(-1).toQDateTime().toMSecsSinceEpoch(), -1);

    // The opposite direction: 01:30 local time less 5:30 is 20:00 UTC on the day before.
    const QDateTime kolkata(QDate(2024, 1, 2), QTime(1, 30), QTimeZone("Asia/Kolkata"));
    EXPECT_EQ(Instant::fromQDateTime(kolkata).toIsoString(), QStringLiteral("2024-01-01T20:00:00.000Z"));
    // This is 3600 seconds before the epoch; dividing by the length of a day towards zero would
    // give day 0, 1 January 1970.
    EXPECT_EQ(Instant::fromUtc(1969, 12, 31, 23, 0).utcDate(), QDate(1969, 12, 31));
}

TEST(Instant, CivilDaysAgreeWithQDateFromYearOneToNineThousandNineHundredNinetyNine)
{
    // Qt counts Julian days, Instant counts days from 1970-01-01, so this offset translates
    // between them. Year 1 then starts at day -719162.
    const std::int64_t julianEpoch = QDate(1970, 1, 1).toJulianDay();
    const std::int64_t first = QDate(1, 1, 1).toJulianDay() - julianEpoch;
    const std::int64_t last = QDate(9999, 12, 31).toJulianDay() - julianEpoch;
    // Steps of a week keep the loop short and still test more than half a million dates.
    for (std::int64_t days = first; days <= last; days += 7) {
        std::int64_t y;
        unsigned m, d;
        // y, m and d are left unset above because the call fills them in.
        Instant::civilFromDays(days, y, m, d);
        const QDate q = QDate::fromJulianDay(days + julianEpoch);
        ASSERT_EQ(y, q.year()) << days;
        ASSERT_EQ(int(m), q.month()) << days;
        ASSERT_EQ(int(d), q.day()) << days;
        // Going back from the fields must give the same day number, so the two conversions are
        // exact inverses on the tested days.
        ASSERT_EQ(Instant::daysFromCivil(y, m, d), days);
    }
}

}  // namespace
