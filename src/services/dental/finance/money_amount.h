#pragma once

#include <QString>
#include <QtGlobal>
#include <cstdint>

// An amount of money of the dental finance records: whole paise of Indian rupees. The currency
// text must be exactly "INR" (FormatError "money_currency_invalid") and the paise lie within
// the safe-integer range, -9007199254740991 to 9007199254740991 (FormatError
// "money_paise_invalid"). Negative amounts are valid money; the records that need a
// non-negative amount say so.
class MoneyAmount {
public:
    static constexpr std::int64_t MaxPaise = 9'007'199'254'740'991LL;

    MoneyAmount(QString currency, std::int64_t paise);
    // Paise of "INR".
    static MoneyAmount inr(std::int64_t paise) { return MoneyAmount(QStringLiteral("INR"), paise); }

    const QString& currency() const { return _currency; }
    std::int64_t paise() const { return _paise; }

    bool operator==(const MoneyAmount& other) const = default;

private:
    QString _currency;
    std::int64_t _paise = 0;
};

inline size_t qHash(const MoneyAmount& amount, size_t seed = 0)
{
    return qHashMulti(seed, amount.currency(), amount.paise());
}
