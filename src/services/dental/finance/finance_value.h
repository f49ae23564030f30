#pragma once

#include "runtime/json_value.h"
#include "services/dental/finance/money_amount.h"

#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>

// The value rules that the finance readers (estimate snapshots, acknowledgements, estimate
// and ledger records) share.
class FinanceValue {
public:
    static constexpr qsizetype MaxTextBytes = 65'536;

    FinanceValue() = delete;

    // The identifier of a snapshot (plan, creator, item): ASCII letters and digits, '.', '_',
    // ':' and '-', the first a letter or digit, 1 to 128 characters.
    static bool isSnapshotIdentifier(QStringView text);
    // The identifier of a dental record: not empty, equal to its trimmed form, at most 128
    // code points, no code point below 32 or equal to 127.
    static bool isIdentifier(QStringView text);
    // Not empty, trimmed, at most maxCodePoints code points, no control character.
    static bool isBoundedText(QStringView text, qsizetype maxCodePoints);
    // 64 lower-case hexadecimal digits.
    static bool isContentHash(QStringView text);
    // The keys of the object are exactly these.
    static bool hasExactKeys(const JsonObject& object, const QStringList& keys);
    // The value's text, or none when it is absent or not a text.
    static std::optional<QString> text(const JsonObject& object, const QString& key);
    // A money object {"currency", "paise"}: FormatError "estimate_money_invalid" (not a map,
    // wrong types), "estimate_fields_invalid" (other keys), or MoneyAmount's codes.
    static MoneyAmount moneyFromJson(const JsonValue* value);
    static JsonObject moneyToJson(const MoneyAmount& amount);
};
