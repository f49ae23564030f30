/*
 * Checks identifiers, tokens, bounded texts and timestamps, and takes the snapshot of a map under
 * the periodontal limits. Both timestamp readers get their numbers from timestampFields and build
 * the moment in instantOf; they differ in what they do with a number outside its range. No state
 * is kept beyond constant patterns and limits.
 */
#include "services/dental/periodontal/periodontal_canonical_value.h"

#include "services/dental/core/dental_core_canonical_value.h"

#include "runtime/text_utils.h"

#include <QRegularExpression>

namespace {

// A surrogate pair counts as one and an unpaired surrogate also as one, so 128 characters outside
// the basic plane, which take 256 code units, still fit an identifier.
qsizetype codePoints(QStringView text)
{
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        ++n;
    }
    return n;
}

bool hasControl(QStringView text)
{
    for (const QChar c : text)
        if (c.unicode() < 32 || c.unicode() == 127)
            return true;
    return false;
}

struct Fields {
    std::int64_t year, month, day, hour, minute, second, micro;
};

std::optional<Fields> timestampFields(QStringView text)
{
    // Anchored at both ends: a "$" would also match before a final line feed.
    static const QRegularExpression shape(QRegularExpression::anchoredPattern(
        QStringLiteral("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z")));
    if (!shape.match(text.toString()).hasMatch())
        return std::nullopt;
    // The shape fixes each number's offset and guarantees digits, so the conversions cannot fail;
    // the ranges are left to the caller.
    const auto num = [&](int from, int length) { return text.mid(from, length).toLongLong(); };
    return Fields{num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2), num(20, 6)};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

Instant instantOf(std::int64_t days, std::int64_t seconds, std::int64_t micro)
{
    return Instant::fromMicros((days * 86'400 + seconds) * 1'000'000 + micro);
}

} // namespace

bool PeriodontalCanonicalValue::isIdentifier(QStringView text)
{
    if (text.isEmpty() || TextUtils::trim(text) != text || hasControl(text))
        return false;
    return codePoints(text) <= 128;
}

bool PeriodontalCanonicalValue::isWireToken(QStringView text)
{
    static const QRegularExpression token(QRegularExpression::anchoredPattern(QStringLiteral("[a-z][a-z0-9_]{0,63}")));
    return token.match(text.toString()).hasMatch();
}

bool PeriodontalCanonicalValue::isBoundedText(QStringView text, qsizetype maxBytes)
{
    // The limit is on UTF-8 bytes, not characters, so a two-byte letter uses up two.
    return !text.isEmpty() && TextUtils::trim(text) == text && TextUtils::utf8Length(text) <= maxBytes;
}

std::optional<Instant> PeriodontalCanonicalValue::parseCanonicalTimestamp(QStringView text)
{
    const std::optional<Fields> f = timestampFields(text);
    if (!f)
        return std::nullopt;
    static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (f->month < 1 || f->month > 12)
        return std::nullopt;
    // February gains a day in leap years: 2000-02-29 passes, 1900-02-29 does not.
    const int last = monthDays[f->month - 1] + (f->month == 2 && isLeap(f->year) ? 1 : 0);
    if (f->day < 1 || f->day > last || f->hour > 23 || f->minute > 59 || f->second > 59)
        return std::nullopt;
    return instantOf(Instant::daysFromCivil(f->year, unsigned(f->month), unsigned(f->day)),
                     f->hour * 3600 + f->minute * 60 + f->second, f->micro);
}

std::optional<Instant> PeriodontalCanonicalValue::parseLenientTimestamp(QStringView text)
{
    const std::optional<Fields> f = timestampFields(text);
    if (!f)
        return std::nullopt;
    // Months past December (or month 0) move the year; days past the month's end (or day 0)
    // move into the neighbouring month, as a calendar that carries over does.
    std::int64_t year = f->year + (f->month - 1 >= 0 ? (f->month - 1) / 12 : -1);
    // The remainder of a negative number is negative in C++, so 12 is added and the remainder
    // taken again: month 0 gives -1, then 11, then December, with the year one back. Month 13
    // gives January of the next year.
    const std::int64_t month = ((f->month - 1) % 12 + 12) % 12 + 1;
    // Counting from the first of the month lets the day run over: 2023-02-30 is 1 February plus 29
    // days, which is 2 March.
    const std::int64_t days = Instant::daysFromCivil(year, unsigned(month), 1) + (f->day - 1);
    return instantOf(days, f->hour * 3600 + f->minute * 60 + f->second, f->micro);
}

JsonObject PeriodontalCanonicalValue::snapshotMap(const JsonValue& value)
{
    // The limits are given by position, so they must stay in the order that Limits expects.
    static const DentalCoreCanonicalValue::Limits limits{MaxDepth,         MaxNodes,         MaxCollectionItems,
                                                         MaxMapEntries,    MaxStringBytes,   MaxKeyCodePoints,
                                                         MaxAggregateBytes, MaxEncodedBytes};
    return DentalCoreCanonicalValue::snapshotMap(value, limits, QLatin1StringView("periodontal_value_"));
}
