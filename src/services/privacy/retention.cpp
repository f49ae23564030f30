/*
 * Calculates the date until which a record must be kept, and reads the dates that go into it.
 * retainUntil() chooses the number of years and the starting day, then lets addYears() do the
 * calendar step.
 */
#include "services/privacy/retention.h"

#include "utils/clinic_date_utils.h"

#include <QRegularExpression>

QDate Retention::addYears(const QDate& date, int years)
{
    const int year = date.year() + years;
    // Starting from day 1 keeps the intermediate date valid: 29 February 2024 plus 1 year becomes
    // 1 February 2025 plus 28 days, which is 1 March 2025.
    const QDate first(year, date.month(), 1);
    // Day d of the month: the first plus d-1 days rolls past the month end as the year allows.
    return first.addDays(date.day() - 1);
}

std::optional<QDate> Retention::retainUntil(const std::optional<QDate>& dateOfBirth, const std::optional<QDate>& lastContact,
                                            bool held, const RetentionPolicy& policy, RetentionProfile profile)
{
    // No date can mean a hold or an unknown last contact, so callers have to look at the hold
    // separately.
    if (held || !lastContact)
        return std::nullopt;
    int years = policy.standardYears;
    if (profile == RetentionProfile::medicoLegal)
        years = policy.medicoLegalYears;
    else if (profile == RetentionProfile::paediatric)
        years = policy.paediatricYears;
    QDate start = *lastContact;
    // A child's period starts at majority or at the last contact, whichever is later. Born 10 June
    // 2015 and last seen in 2024, with majority at 18 and 3 years, gives 10 June 2036. Without a
    // birth date the last contact is used.
    if (profile == RetentionProfile::paediatric && dateOfBirth) {
        const QDate majority = addYears(*dateOfBirth, policy.majorityAge);
        if (majority > start)
            start = majority;
    }
    return addYears(start, years);
}

std::optional<QDate> Retention::parseDate(const QString& value)
{
    const QString text = value.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    const auto parsed = ClinicDateUtils::parseIso8601(text);
    if (!parsed)
        return std::nullopt;
    // The calendar date as written, not as it falls in another zone.
    static const QRegularExpression extended(QRegularExpression::anchoredPattern(
        QStringLiteral("(\\d{4})-(\\d{2})-(\\d{2})(?:[T ].*)?")));
    static const QRegularExpression basic(QRegularExpression::anchoredPattern(
        QStringLiteral("(\\d{4})(\\d{2})(\\d{2})(?:[T ].*)?")));
    QRegularExpressionMatch m = extended.match(text);
    if (!m.hasMatch())
        m = basic.match(text);
    // "2024-03-01T00:30+05:30" gives 1 March, although in UTC it is still 29 February.
    if (m.hasMatch()) {
        const QDate d(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
        if (d.isValid())
            return d;
    }
    return parsed->date();
}
