/*
 * Reduces a chart number to one canonical text and derives from it the stored aliases and the
 * numeric sequence. Both derivations go through canonical first, so "p12", " 12 " and "P12" give
 * the same answers. The JsonValue overloads settle null themselves and hand the value's text to
 * the QString ones, while readMaxSequence reads a query result without canonical.
 */
#include "services/patient_number.h"

#include "runtime/text_utils.h"
#include "utils/value_text.h"

QString PatientNumber::canonical(const QString& value)
{
    const QString upper = TextUtils::trim(value).toUpper();
    if (upper.isEmpty())
        return QStringLiteral("");
    if (upper.startsWith(u'P'))
        return upper;
    return u'P' + upper;
}

QString PatientNumber::canonical(const JsonValue& value)
{
    if (value.isNull())
        return QStringLiteral("");
    return canonical(ValueText::of(value));
}

QStringList PatientNumber::identifierAliases(const QString& value)
{
    const QString number = canonical(value);
    if (number.size() > 1) {
        bool digitsOnly = true;
        for (qsizetype i = 1; i < number.size(); ++i) {
            // Compared with ASCII bounds because QChar::isDigit also accepts digits of other
            // scripts.
            if (number[i].unicode() < u'0' || number[i].unicode() > u'9') {
                digitsOnly = false;
                break;
            }
        }
        if (digitsOnly)
            return {number, number.mid(1)};
    }
    return {number};
}

QStringList PatientNumber::identifierAliases(const JsonValue& value)
{
    return identifierAliases(value.isNull() ? QString() : ValueText::of(value));
}

std::int64_t PatientNumber::sequenceValue(const QString& value)
{
    const QString number = canonical(value);
    if (number.isEmpty())
        return 0;
    // Starts past the "P" that canonical guarantees: "P 0012-X" skips the blank, takes the run
    // "0012" and reads as 12.
    qsizetype i = 1;
    while (i < number.size() && TextUtils::isTrimmable(number[i].unicode()))
        ++i;
    const qsizetype start = i;
    while (i < number.size() && number[i].unicode() >= u'0' && number[i].unicode() <= u'9')
        ++i;
    if (i == start)
        return 0;
    qsizetype first = start;
    // Stops before the last digit, so "P000" still leaves one zero to read.
    while (first < i - 1 && number[first] == u'0')
        ++first;
    // Counted after the zeros are dropped; twelve digits at most keep the sum below far within 64
    // bits.
    if (i - first > 12)
        return 0;
    std::int64_t out = 0;
    for (qsizetype k = first; k < i; ++k)
        out = out * 10 + (number[k].unicode() - u'0');
    return out;
}

std::int64_t PatientNumber::sequenceValue(const JsonValue& value)
{
    return value.isNull() ? 0 : sequenceValue(ValueText::of(value));
}

std::int64_t PatientNumber::readMaxSequence(const JsonValue& maxId)
{
    if (maxId.isInteger())
        return maxId.toInteger();
    if (maxId.isReal()) {
        const double v = maxId.toReal();
        // v == v is false only for NaN. The bounds lie just inside the 64-bit range, because
        // converting a double beyond it is undefined behaviour.
        if (!(v == v) || v >= 9.2e18 || v <= -9.2e18)
            return 0;
        return std::int64_t(v);
    }
    if (maxId.isString())
        return ValueText::parseInteger(maxId.toString()).value_or(0);
    return 0;
}
