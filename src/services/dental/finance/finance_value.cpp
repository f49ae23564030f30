/*
 * Checks raw texts and JSON objects for the finance readers and converts money between JSON and
 * MoneyAmount. The predicates answer true or false and leave the choice of an error code to the
 * caller, while moneyFromJson throws by itself. Nothing is kept between calls except the constant
 * key list of the money object.
 */
#include "services/dental/finance/finance_value.h"

#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/dental/core/dental_core_canonical_value.h"

bool FinanceValue::isSnapshotIdentifier(QStringView text)
{
    if (text.isEmpty() || text.size() > 128)
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        const bool alnum = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
        // A separator is refused at index 0 only: "a-1" passes and "-1" fails. A unit outside
        // ASCII fails at every index, so in an accepted text units and characters are the same
        // count.
        if (!alnum && (i == 0 || (c != u'.' && c != u'_' && c != u':' && c != u'-')))
            return false;
    }
    return true;
}

bool FinanceValue::isIdentifier(QStringView text)
{
    return isBoundedText(text, 128);
}

bool FinanceValue::isBoundedText(QStringView text, qsizetype maxCodePoints)
{
    return TextUtils::isCanonical(text) && DentalCoreCanonicalValue::codePointCount(text) <= maxCodePoints
           && !DentalCoreCanonicalValue::hasControlCharacter(text);
}

bool FinanceValue::isContentHash(QStringView text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    return true;
}

bool FinanceValue::hasExactKeys(const JsonObject& object, const QStringList& keys)
{
    // Equal sizes and every key found leave no room for a further key, provided that the list
    // names no key twice.
    if (object.size() != keys.size())
        return false;
    for (const QString& key : keys)
        if (!object.contains(key))
            return false;
    return true;
}

std::optional<QString> FinanceValue::text(const JsonObject& object, const QString& key)
{
    const JsonValue* v = object.find(key);
    return v && v->isString() ? std::optional(*v->stringPtr()) : std::nullopt;
}

MoneyAmount FinanceValue::moneyFromJson(const JsonValue* value)
{
    if (!value || !value->isObject())
        throw FormatError(QStringLiteral("estimate_money_invalid"));
    const JsonObject& money = *value->objectPtr();
    static const QStringList keys{QStringLiteral("currency"), QStringLiteral("paise")};
    // Must come before the two lookups, so that both keys are present. The order of the list ties
    // keys[0] to the currency and keys[1] to the paise.
    if (!hasExactKeys(money, keys))
        throw FormatError(QStringLiteral("estimate_fields_invalid"));
    const JsonValue& currency = money.value(keys[0]);
    const JsonValue& paise = money.value(keys[1]);
    // A real number such as 12.5 is refused here, not rounded to whole paise.
    if (!currency.isString() || !paise.isInteger())
        throw FormatError(QStringLiteral("estimate_money_invalid"));
    return MoneyAmount(currency.toString(), paise.toInteger());
}

JsonObject FinanceValue::moneyToJson(const MoneyAmount& amount)
{
    return JsonObject{{"currency", amount.currency()}, {"paise", amount.paise()}};
}
