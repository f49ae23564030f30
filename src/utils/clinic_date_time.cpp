/*
 * Turns calendar fields into instants and back, at microsecond precision. Building from fields
 * goes through fieldsInRange first, so a bad field yields an invalid value. Reading adds the zone
 * offset to the instant and splits the sum into a day number and the time within that day;
 * toIsoString() joins those two halves again.
 */
#include "utils/clinic_date_time.h"

#include "runtime/clock.h"

#include <QDateTime>
#include <QTime>
#include <cstdio>

namespace {
constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000LL;

std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

bool fieldsInRange(int year, int month, int day, int hour, int minute, int second, int ms, int us)
{
    // A leap second written as 60 is refused as well.
    return QDate::isValid(year, month, day) && hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0
        && second < 60 && ms >= 0 && ms < 1000 && us >= 0 && us < 1000;
}
}  // namespace

ClinicDateTime ClinicDateTime::now(const Clock& clock) { return ClinicDateTime(clock.now(), false); }

ClinicDateTime ClinicDateTime::utcFields(int year, int month, int day, int hour, int minute, int second,
                                         int millisecond, int microsecond)
{
    if (!fieldsInRange(year, month, day, hour, minute, second, millisecond, microsecond))
        return ClinicDateTime();
    const std::int64_t days = Instant::daysFromCivil(year, unsigned(month), unsigned(day));
    const std::int64_t micros = days * kMicrosPerDay + (std::int64_t(hour) * 3600 + minute * 60 + second) * 1000000LL
        + std::int64_t(millisecond) * 1000 + microsecond;
    return ClinicDateTime(Instant::fromMicros(micros), true);
}

ClinicDateTime ClinicDateTime::local(int year, int month, int day, int hour, int minute, int second, int millisecond,
                                     int microsecond)
{
    if (!fieldsInRange(year, month, day, hour, minute, second, millisecond, microsecond))
        return ClinicDateTime();
    // The zone rules come from Qt; a wall time inside a daylight-saving gap is moved
    // forward by Qt, as the platform's own date type does.
    const QDateTime dt(QDate(year, month, day), QTime(hour, minute, second, millisecond), Qt::LocalTime);
    return ClinicDateTime(Instant::fromMicros(dt.toMSecsSinceEpoch() * 1000 + microsecond), false);
}

ClinicDateTime ClinicDateTime::plusMicros(std::int64_t micros) const
{
    return ClinicDateTime(_instant.plusMicros(micros), _utc, _valid);
}

std::int64_t ClinicDateTime::offsetSeconds() const
{
    if (_utc)
        return 0;
    // Looked up for this instant, not for today, so a summer and a winter value can have different
    // offsets.
    return QDateTime::fromMSecsSinceEpoch(_instant.millis(), Qt::LocalTime).offsetFromUtc();
}

QDate ClinicDateTime::date() const
{
    if (!_valid)
        return QDate();
    // With an offset of 19800 seconds, 20:00 UTC on 11 May becomes a wall reading of 01:30 on 12
    // May, and that is the day returned.
    const std::int64_t wall = _instant.micros() + offsetSeconds() * 1000000LL;
    std::int64_t y;
    unsigned m, d;
    Instant::civilFromDays(floorDiv(wall, kMicrosPerDay), y, m, d);
    return QDate(int(y), int(m), int(d));
}

std::int64_t ClinicDateTime::microsOfDay() const
{
    const std::int64_t wall = _instant.micros() + offsetSeconds() * 1000000LL;
    return wall - floorDiv(wall, kMicrosPerDay) * kMicrosPerDay;
}

QString ClinicDateTime::toIsoString() const
{
    if (!_valid)
        return QString();
    const QDate d = date();
    const std::int64_t mod = microsOfDay();
    const int us = int(mod % 1000000);
    const int secs = int(mod / 1000000);
    char buf[64];
    int n;
    if (d.year() >= 0 && d.year() <= 9999)
        n = std::snprintf(buf, sizeof buf, "%04d", d.year());
    else
        n = std::snprintf(buf, sizeof buf, "%c%06d", d.year() < 0 ? '-' : '+', d.year() < 0 ? -d.year() : d.year());
    n += std::snprintf(buf + n, sizeof buf - size_t(n), "-%02d-%02dT%02d:%02d:%02d", d.month(), d.day(), secs / 3600,
                       secs / 60 % 60, secs % 60);
    // us = 120000 prints ".120", us = 120005 prints ".120005".
    if (us % 1000 != 0)
        n += std::snprintf(buf + n, sizeof buf - size_t(n), ".%06d", us);
    else
        n += std::snprintf(buf + n, sizeof buf - size_t(n), ".%03d", us / 1000);
    // This overwrites the terminating null; the length n passed below makes up for it.
    if (_utc)
        buf[n++] = 'Z';
    return QString::fromLatin1(buf, n);
}
