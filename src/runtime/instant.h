#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <compare>
#include <cstdint>

// A point in time: microseconds since 1970-01-01T00:00:00Z, always UTC.
// Microseconds survive every rendering and conversion that this type offers;
// QDateTime (milliseconds only) is used only at the edges, explicitly.
class Instant {
public:
    constexpr Instant() = default;
    static constexpr Instant fromMicros(std::int64_t micros) { return Instant(micros); }
    static constexpr Instant fromMillis(std::int64_t millis) { return Instant(millis * 1000); }
    static Instant fromQDateTime(const QDateTime& dt);
    // Calendar fields in UTC. Fields that name no moment (month 13, 24:00, Feb 29 of a
    // common year) give Instant() -- the epoch itself -- and set *ok to false: callers
    // with fields from outside pass ok and check it.
    static Instant fromUtc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                           int micro = 0, bool* ok = nullptr);

    constexpr std::int64_t micros() const { return _micros; }
    // Floor division, so that instants before 1970 keep their calendar second.
    constexpr std::int64_t millis() const { return floorDiv(_micros, 1000); }
    constexpr std::int64_t seconds() const { return floorDiv(_micros, 1000000); }
    constexpr int microsOfSecond() const { return int(_micros - seconds() * 1000000); }

    QDateTime toQDateTime() const;  // UTC, microseconds truncated to milliseconds
    QDate utcDate() const;

    // "YYYY-MM-DDTHH:MM:SS.mmmZ", with three more digits before the "Z" only when the
    // microseconds within the millisecond are not zero.
    QString toIsoString() const;
    // "YYYY-MM-DDTHH:MM:SS.ffffffZ" (27 characters).
    QString toIsoMicros() const;

    constexpr Instant plusMicros(std::int64_t d) const { return Instant(_micros + d); }
    constexpr Instant plusMillis(std::int64_t d) const { return Instant(_micros + d * 1000); }
    constexpr Instant plusSeconds(std::int64_t d) const { return Instant(_micros + d * 1000000); }

    constexpr auto operator<=>(const Instant&) const = default;

    // Days since 1970-01-01 for a proleptic Gregorian date and back.
    static std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d);
    static void civilFromDays(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d);

private:
    constexpr explicit Instant(std::int64_t micros) : _micros(micros) {}
    static constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b)
    {
        return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
    }
    QString render(int fractionDigits, bool trimMicros) const;

    std::int64_t _micros = 0;
};
