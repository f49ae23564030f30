/*
 * Checks weekly minute spans and reads and writes them as JSON. fromJson settles the shape of the
 * map and hands the numbers to the constructor, which checks their ranges; capture then takes
 * spans that are valid one by one and applies the rules that hold between them. Equality and qHash
 * both go through canonicalJson, so equal spans hash alike.
 */
#include "services/dental/operations/weekday_interval.h"

#include "runtime/format_error.h"
#include "services/dental/operations/dental_operations_value.h"

#include <QHash>
#include <QSet>
#include <algorithm>

WeekdayInterval::WeekdayInterval(std::int64_t weekday, std::int64_t startMinute, std::int64_t endMinute)
{
    // The ranges are tested on the 64-bit values before they are narrowed: 4294967297 cut to 32
    // bits would pass as weekday 1.
    if (weekday < 1 || weekday > 7)
        throw FormatError(QStringLiteral("dental_weekday_interval_weekday_invalid"));
    if (startMinute < 0 || startMinute > 1439 || endMinute < 1 || endMinute > 1440 || endMinute <= startMinute)
        throw FormatError(QStringLiteral("dental_weekday_interval_minutes_invalid"));
    _weekday = int(weekday);
    _startMinute = int(startMinute);
    _endMinute = int(endMinute);
}

WeekdayInterval WeekdayInterval::fromJson(const JsonValue& value)
{
    const JsonObject* o = value.objectPtr();
    if (!o || o->size() != 3)
        throw FormatError(QStringLiteral("dental_weekday_interval_fields_invalid"));
    // Three entries, each under a known key, mean that none is missing. The return below picks
    // from this list by index, so reordering it would swap the numbers.
    static const QStringList keys{QStringLiteral("end_minute"), QStringLiteral("start_minute"), QStringLiteral("weekday")};
    for (const auto& [key, v] : *o)
        if (!keys.contains(key))
            throw FormatError(QStringLiteral("dental_weekday_interval_field_invalid"));
    for (const auto& [key, v] : *o)
        if (!v.isInteger())
            throw FormatError(QStringLiteral("dental_weekday_interval_types_invalid"));
    return WeekdayInterval(o->value(keys[2]).toInteger(), o->value(keys[1]).toInteger(), o->value(keys[0]).toInteger());
}

QList<WeekdayInterval> WeekdayInterval::capture(const QList<WeekdayInterval>& given, const ListCodes& codes)
{
    if (given.size() > MaxIntervals)
        throw FormatError(codes.tooMany);
    QSet<QString> texts;
    for (const WeekdayInterval& i : given) {
        const QString text = i.canonicalJson();
        if (texts.contains(text))
            throw FormatError(codes.duplicate);
        texts.insert(text);
    }
    QList<WeekdayInterval> sorted = given;
    std::sort(sorted.begin(), sorted.end(), [](const WeekdayInterval& a, const WeekdayInterval& b) {
        return std::tie(a._weekday, a._startMinute, a._endMinute) < std::tie(b._weekday, b._startMinute, b._endMinute);
    });
    // In sorted order comparing neighbours is enough, since each span that passes starts no
    // earlier than the one before it ends. On one weekday 540-720 then 720-780 passes, as 720 is
    // not below 720; 540-720 then 700-780 is refused.
    for (qsizetype i = 1; i < sorted.size(); ++i)
        if (sorted[i]._weekday == sorted[i - 1]._weekday && sorted[i]._startMinute < sorted[i - 1]._endMinute)
            throw FormatError(codes.overlap);
    return sorted;
}

JsonObject WeekdayInterval::toJson() const
{
    return JsonObject{{"end_minute", _endMinute}, {"start_minute", _startMinute}, {"weekday", _weekday}};
}

QString WeekdayInterval::canonicalJson() const
{
    return DentalOperationsValue::canonicalJson(toJson());
}

size_t qHash(const WeekdayInterval& interval, size_t seed)
{
    return qHash(interval.canonicalJson(), seed);
}
