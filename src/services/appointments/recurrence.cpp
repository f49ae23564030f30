/*
 * Turns a course rule into text and back, and expands it into concrete appointment times. Parsing
 * ends in isBookable, so a rule that came from text is within bounds; one built by the constructor
 * may not be, which is why expand and describe check again.
 */
#include "services/appointments/recurrence.h"

#include "runtime/enum_names.h"
#include "utils/clinic_date_utils.h"
#include "utils/value_text.h"

#include <QHash>

namespace {

constexpr EnumNames<RecurrenceUnit, 2> kRuleWords({u"DAILY", u"WEEKLY"});
constexpr EnumNames<RecurrenceUnit, 2> kLogNames({u"RecurrenceUnit.daily", u"RecurrenceUnit.weekly"});

// A number of the rule: white space around it ignored; anything that is not a
// decimal integer counts as 0. Values beyond int are out of every bound anyway.
int ruleNumber(const QString& text)
{
    // Clamping instead of a bare cast keeps a huge number from wrapping into range:
    // COUNT=4294967297 would become 1, but as INT_MAX it is refused by isBookable.
    const auto value = ValueText::parseInteger(text);
    if (!value)
        return 0;
    if (*value > INT_MAX)
        return INT_MAX;
    if (*value < INT_MIN)
        return INT_MIN;
    return int(*value);
}

}  // namespace

QString RecurrenceUnits::ruleWord(RecurrenceUnit unit) { return kRuleWords.name(unit); }

QString RecurrenceUnits::logName(RecurrenceUnit unit) { return kLogNames.name(unit); }

std::optional<RecurrenceUnit> RecurrenceUnits::tryParse(const QString* text)
{
    if (!text)
        return std::nullopt;
    return kRuleWords.fromName(text->trimmed().toUpper());
}

QString Recurrence::toRrule() const
{
    return QStringLiteral("FREQ=%1;INTERVAL=%2;COUNT=%3")
        .arg(RecurrenceUnits::ruleWord(_freq))
        .arg(_interval)
        .arg(_count);
}

std::optional<Recurrence> Recurrence::tryParseRrule(const QString* text)
{
    const QString trimmed = text ? text->trimmed() : QString();
    if (trimmed.isEmpty())
        return std::nullopt;
    QHash<QString, QString> pairs;
    const QStringList parts = trimmed.toUpper().split(u';');
    for (const QString& part : parts) {
        const qsizetype eq = part.indexOf(u'=');
        // Refuses a part without "=" or with an empty key. A trailing semicolon leaves an empty
        // part and so refuses the whole text.
        if (eq < 1)
            return std::nullopt;
        // A repeated key replaces the earlier one, so the last value counts.
        pairs.insert(part.left(eq), part.mid(eq + 1));
    }
    // An unknown key such as BYDAY refuses the rule rather than being ignored, since the dates
    // would otherwise differ from what the text asks for.
    for (auto it = pairs.cbegin(); it != pairs.cend(); ++it) {
        if (it.key() != u"FREQ" && it.key() != u"INTERVAL" && it.key() != u"COUNT")
            return std::nullopt;
    }
    const auto freqIt = pairs.constFind(QStringLiteral("FREQ"));
    if (freqIt == pairs.cend())
        return std::nullopt;
    const auto freq = RecurrenceUnits::tryParse(*freqIt);
    if (!freq)
        return std::nullopt;
    const auto intervalIt = pairs.constFind(QStringLiteral("INTERVAL"));
    const int interval = intervalIt == pairs.cend() ? 1 : ruleNumber(*intervalIt);
    const auto countIt = pairs.constFind(QStringLiteral("COUNT"));
    // A missing COUNT becomes 0, which isBookable rejects, so COUNT is in effect required while
    // INTERVAL defaults to 1.
    const int count = countIt == pairs.cend() ? 0 : ruleNumber(*countIt);
    const Recurrence rule(*freq, interval, count);
    if (!rule.isBookable())
        return std::nullopt;
    return rule;
}

QList<ClinicDateTime> Recurrence::expand(const ClinicDateTime& start) const
{
    if (!isBookable())
        return {start};
    const ClinicDateTime local = start.toLocal();
    // Widened to 64 bits before multiplying, so a large interval times 7 or times i does not
    // overflow int.
    const std::int64_t step = _freq == RecurrenceUnit::daily ? std::int64_t(_interval) : std::int64_t(_interval) * 7;
    const QDate firstOfMonth(local.year(), local.month(), 1);
    QList<ClinicDateTime> dates;
    dates.reserve(_count);
    for (int i = 0; i < _count; ++i) {
        // Counts from the start, not from the previous date, so a date moved off Sunday does not
        // shift the later ones. Every 2 weeks from 30 January: for i = 1, 1 January plus 29 + 14
        // days is 13 February.
        const QDate day = firstOfMonth.addDays(local.day() - 1 + step * i);
        // Rebuilt from local calendar fields so that each date keeps the start's wall-clock hour
        // and minute; seconds are dropped.
        const ClinicDateTime candidate =
            ClinicDateTime::local(day.year(), day.month(), day.day(), local.hour(), local.minute());
        dates.append(ClinicDateUtils::resolveClosedDay(candidate, local));
    }
    return dates;
}

QString Recurrence::describe() const
{
    if (!isBookable())
        return QStringLiteral("Not a course this app can book.");
    const bool weekly = _freq == RecurrenceUnit::weekly;
    // Interval 2, weekly, count 6 reads "Every 2 weeks, 6 appointments, moving off Sundays".
    const QString phrase = _interval == 1
                               ? (weekly ? QStringLiteral("Every week") : QStringLiteral("Every day"))
                               : QStringLiteral("Every %1 %2").arg(_interval).arg(weekly ? QStringLiteral("weeks") : QStringLiteral("days"));
    return QStringLiteral("%1, %2 appointments, moving off Sundays").arg(phrase).arg(_count);
}
