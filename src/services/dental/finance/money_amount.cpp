/*
 * Checks the currency before the amount, so a wrong currency is reported even when the paise are
 * out of range too.
 */
#include "services/dental/finance/money_amount.h"

#include "runtime/format_error.h"

MoneyAmount::MoneyAmount(QString currency, std::int64_t paise) : _currency(std::move(currency)), _paise(paise)
{
    if (_currency != u"INR")
        throw FormatError(QStringLiteral("money_currency_invalid"));
    if (_paise < -MaxPaise || _paise > MaxPaise)
        throw FormatError(QStringLiteral("money_paise_invalid"));
}
