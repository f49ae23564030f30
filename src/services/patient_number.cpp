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
