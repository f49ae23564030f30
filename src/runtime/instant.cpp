/*
 * Converts between a count of microseconds, calendar fields in UTC and ISO text. Reading the
 * calendar goes from seconds to days with floor division and then through civilFromDays; building
 * from fields goes the other way through daysFromCivil. Both text forms come from render, which
 * differs only in how many fraction digits it writes.
 */
#include "runtime/instant.h"

#include <cstdio>

std::int64_t Instant::daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // The year is counted from 1 March, so a leap day falls at its end; January and February
    // belong to the year before.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. The shift by 399 makes the division round down: year -1
    // gives era -1 and yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Days before the month in a March-based year: April is month 1, and (153 + 2) / 5 gives
    // March's 31 days.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from 0000-03-01 to 1970-01-01, so the epoch yields 0.
    return era * 146097 + std::int64_t(doe) - 719468;
}

void Instant::civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    // Takes the leap days out before dividing by 365. On the era's last day, 146096, the sum is
    // 145999 and gives year 399; without the last term it would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = std::int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

Instant Instant::fromQDateTime(const QDateTime& dt) { return fromMillis(dt.toMSecsSinceEpoch()); }

Instant Instant::fromUtc(int year, int month, int day, int hour, int minute, int second, int micro, bool* ok)
{
    const bool valid = QDate::isValid(year, month, day) && hour >= 0 && hour < 24 && minute >= 0 && minute < 60
        && second >= 0 && second < 60 && micro >= 0 && micro < 1000000;
    if (ok)
        *ok = valid;
    if (!valid)
        return Instant();
    const std::int64_t days = daysFromCivil(year, unsigned(month), unsigned(day));
    return Instant(((days * 86400 + hour * 3600 + minute * 60 + second) * 1000000) + micro);
}

QDateTime Instant::toQDateTime() const { return QDateTime::fromMSecsSinceEpoch(millis(), Qt::UTC); }

QDate Instant::utcDate() const
{
    std::int64_t y;
    unsigned m, d;
    // Rounding down puts one second before the epoch on day -1, 1969-12-31.
    civilFromDays(floorDiv(seconds(), 86400), y, m, d);
    return QDate(int(y), int(m), int(d));
}

QString Instant::render(int fractionDigits, bool trimMicros) const
{
    const std::int64_t secs = seconds();
    const std::int64_t days = floorDiv(secs, 86400);
    const int secOfDay = int(secs - days * 86400);
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    const int micro = microsOfSecond();
    char buf[64];
    int n;
    // With trimMicros, 120000 microseconds print as .120 but 120500 as .120500.
    const bool sixDigits = fractionDigits == 6 || !trimMicros || micro % 1000 != 0;
    if (y >= 0 && y <= 9999) {
        // The usual years, digit by digit: this text is made for every stored time and event.
        const auto put = [&buf](int at, unsigned value, int digits) {
            for (int i = digits - 1; i >= 0; --i) {
                buf[at + i] = char('0' + value % 10);
                value /= 10;
            }
        };
        put(0, unsigned(y), 4);
        buf[4] = '-';
        put(5, m, 2);
        buf[7] = '-';
        put(8, d, 2);
        buf[10] = 'T';
        put(11, unsigned(secOfDay / 3600), 2);
        buf[13] = ':';
        put(14, unsigned((secOfDay / 60) % 60), 2);
        buf[16] = ':';
        put(17, unsigned(secOfDay % 60), 2);
        buf[19] = '.';
        if (sixDigits) {
            put(20, unsigned(micro), 6);
            n = 26;
        } else {
            put(20, unsigned(micro / 1000), 3);
            n = 23;
        }
        buf[n++] = 'Z';
        return QString::fromLatin1(buf, n);
    }
    // Years beyond four digits take a sign and six digits: 10000 becomes +010000.
    if (y >= 0 && y <= 9999)
        n = std::snprintf(buf, sizeof buf, "%04d", int(y));
    else
        n = std::snprintf(buf, sizeof buf, "%c%06lld", y < 0 ? '-' : '+', static_cast<long long>(y < 0 ? -y : y));
    n += std::snprintf(buf + n, sizeof buf - size_t(n), "-%02u-%02uT%02d:%02d:%02d", m, d, secOfDay / 3600,
                       (secOfDay / 60) % 60, secOfDay % 60);
    if (sixDigits)
        n += std::snprintf(buf + n, sizeof buf - size_t(n), ".%06d", micro);
    else
        n += std::snprintf(buf + n, sizeof buf - size_t(n), ".%03d", micro / 1000);
    buf[n++] = 'Z';
    return QString::fromLatin1(buf, n);
}

QString Instant::toIsoString() const { return render(3, true); }
QString Instant::toIsoMicros() const { return render(6, false); }
