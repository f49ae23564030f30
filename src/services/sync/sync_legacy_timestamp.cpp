/*
 * Reads older time and version texts strictly, by position, and throws FormatError for what does
 * not fit. parseUtc works in two stages: matchIso settles the shape and yields the numbers as
 * written, then the calendar and offset ranges are checked and the parts become microseconds since
 * the epoch. The canonical check goes the other way, rendering an instant and comparing texts. The
 * code holds no state, so calls may come in any order.
 */
#include "services/sync/sync_legacy_timestamp.h"

#include "runtime/format_error.h"
#include "runtime/json_value.h"
#include "runtime/text_utils.h"

#include <limits>
#include <optional>

namespace {
// Times 1,000 this is 8.64e18 microseconds, which still fits a signed 64-bit integer (about
// 9.22e18).
constexpr std::int64_t kMaxEpochMillis = 8'640'000'000'000'000LL;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;

[[noreturn]] void fail(const char* message) { throw FormatError(QString::fromLatin1(message)); }

bool isDigit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }

// Reads exactly `count` ASCII digits at `pos`; -1 when any is missing or not a digit.
int digitsAt(QStringView s, qsizetype pos, int count)
{
    // -1 can stand for failure because a run of digits is never negative; the callers ask for 2 or
    // 4 digits, so value cannot overflow.
    if (pos + count > s.size())
        return -1;
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const QChar c = s[pos + i];
        if (!isDigit(c))
            return -1;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

bool isLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysInMonth(int year, int month)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1 to 12, as it indexes the table; parseUtc tests that earlier in the same
    // condition.
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

struct IsoParts {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
    bool hasOffset = false;
    int offsetSign = 1, offsetHours = 0, offsetMinutes = 0;
};

// The accepted ISO shapes, matched by hand: nothing may precede or follow.
std::optional<IsoParts> matchIso(QStringView s)
{
    IsoParts p;
    p.year = digitsAt(s, 0, 4);
    p.month = digitsAt(s, 5, 2);
    p.day = digitsAt(s, 8, 2);
    // The digit tests come first: once the day has been read there are at least ten characters, so
    // s[4] and s[7] exist.
    if (p.year < 0 || p.month < 0 || p.day < 0 || s[4] != u'-' || s[7] != u'-')
        return std::nullopt;
    qsizetype pos = 10;
    // A date alone means midnight UTC.
    if (pos == s.size())
        return p;
    if (s[pos] != u'T' && s[pos] != u' ')
        return std::nullopt;
    p.hour = digitsAt(s, pos + 1, 2);
    p.minute = digitsAt(s, pos + 4, 2);
    if (p.hour < 0 || p.minute < 0 || s[pos + 3] != u':')
        return std::nullopt;
    pos += 6;
    if (pos < s.size() && s[pos] == u':') {
        p.second = digitsAt(s, pos + 1, 2);
        if (p.second < 0)
            return std::nullopt;
        pos += 3;
        if (pos < s.size() && s[pos] == u'.') {
            ++pos;
            int digits = 0;
            int fraction = 0;
            while (pos < s.size() && isDigit(s[pos])) {
                if (++digits > 6)
                    return std::nullopt;
                fraction = fraction * 10 + (s[pos].unicode() - u'0');
                ++pos;
            }
            if (digits == 0)
                return std::nullopt;
            // Pads to microseconds: .25 was read as 25, and four more zeros make it 250,000. A
            // seventh digit is refused above instead of rounded.
            for (int i = digits; i < 6; ++i)
                fraction *= 10;
            p.micro = fraction;
        }
    }
    // With no zone the time is taken as UTC, the same as with Z.
    if (pos == s.size())
        return p;
    if (s[pos] == u'Z') {
        return pos + 1 == s.size() ? std::optional<IsoParts>(p) : std::nullopt;
    }
    if (s[pos] != u'+' && s[pos] != u'-')
        return std::nullopt;
    p.hasOffset = true;
    p.offsetSign = s[pos] == u'+' ? 1 : -1;
    p.offsetHours = digitsAt(s, pos + 1, 2);
    p.offsetMinutes = digitsAt(s, pos + 4, 2);
    if (p.offsetHours < 0 || p.offsetMinutes < 0 || s[pos + 3] != u':' || pos + 6 != s.size())
        return std::nullopt;
    return p;
}

// Decimal digits only (leading zeros allowed), within the signed 64-bit range.
std::optional<std::int64_t> readNonNegative(QStringView s)
{
    if (s.isEmpty())
        return std::nullopt;
    std::int64_t value = 0;
    for (const QChar c : s) {
        if (!isDigit(c))
            return std::nullopt;
        const int digit = c.unicode() - u'0';
        // Tested before multiplying, since signed overflow is undefined. After 922337203685477580
        // a digit 7 still fits (it gives the largest value), a digit 8 does not.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}
} // namespace

Instant SyncLegacyTimestamp::parseUtc(const JsonValue& value, SyncEpochUnit unit)
{
    if (value.isNumber()) {
        if (!value.isInteger() || unit == SyncEpochUnit::rejectNumeric)
            fail("Numeric timestamps require an explicit integer epoch unit.");
        const std::int64_t millis = value.toInteger();
        // Whatever unit got past the check above, the number is read as milliseconds.
        if (millis > kMaxEpochMillis || millis < -kMaxEpochMillis)
            fail("Numeric timestamp is out of range.");
        return Instant::fromMillis(millis);
    }
    const QString* raw = value.stringPtr();
    if (!raw)
        fail("Timestamp must be ISO text or an epoch.");
    const QString text = TextUtils::trim(*raw);
    const std::optional<IsoParts> parts = text.size() >= 10 ? matchIso(text) : std::nullopt;
    if (!parts)
        fail("Timestamp is not supported ISO text.");
    const IsoParts& p = *parts;
    // No rolling over: 2023-02-29, 24:00 or a 60th second are refused, not moved on.
    if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > daysInMonth(p.year, p.month) || p.hour > 23
        || p.minute > 59 || p.second > 59)
        fail("Timestamp components are out of range.");
    const std::int64_t days = Instant::daysFromCivil(p.year, unsigned(p.month), unsigned(p.day));
    std::int64_t micros = (days * 86400 + p.hour * 3600 + p.minute * 60 + p.second) * kMicrosPerSecond + p.micro;
    if (p.hasOffset) {
        if (p.offsetHours > 23 || p.offsetMinutes > 59)
            fail("Timestamp offset is out of range.");
        // Local time minus its offset is UTC: 12:00+05:30 takes off 19,800 s and gives 06:30,
        // while a minus sign adds.
        micros -= p.offsetSign * (std::int64_t(p.offsetHours) * 3600 + p.offsetMinutes * 60) * kMicrosPerSecond;
    }
    return Instant::fromMicros(micros);
}

QString SyncLegacyTimestamp::canonicalUtcRendering(Instant instant) { return instant.toIsoString(); }

bool SyncLegacyTimestamp::isCanonicalUtcRendering(QStringView text, Instant instant)
{
    const QString rendering = canonicalUtcRendering(instant);
    if (text == rendering)
        return true;
    // With microseconds left over the rendering already has six digits, so there is no second
    // form. For an instant at .250 the text may end in .250Z or .250000Z.
    if (instant.microsOfSecond() % 1000 != 0)
        return false;
    // The six-digit form of a time without microseconds is also accepted when read.
    return text.size() == rendering.size() + 3 && text.endsWith(u"000Z")
        && text.first(rendering.size() - 1) == QStringView(rendering).first(rendering.size() - 1);
}

SyncLegacyTimestamp::LegacySyncVersion SyncLegacyTimestamp::parseVersionForReadOnlyMigration(QStringView text)
{
    const qsizetype first = text.indexOf(u'-');
    const qsizetype second = first > 0 ? text.indexOf(u'-', first + 1) : -1;
    // The three parts must be non-empty. In 1700000000000000-3-dev-a the device id is dev-a, as
    // later hyphens belong to it.
    if (first <= 0 || second <= first + 1 || second + 1 >= text.size())
        fail("Invalid legacy sync version.");
    const std::optional<std::int64_t> physical = readNonNegative(text.first(first));
    const std::optional<std::int64_t> logical = readNonNegative(text.sliced(first + 1, second - first - 1));
    if (!physical || !logical)
        fail("Invalid legacy sync version.");
    return LegacySyncVersion{*physical, *logical, text.sliced(second + 1).toString()};
}
