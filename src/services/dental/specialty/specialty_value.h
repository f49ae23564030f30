#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>

// The value rules the specialty and screening payloads share. The enumerations of these
// payloads are read through their token lists: a value's token is its name with each capital
// turned into "_" and the lower-case letter, matched exactly.
class SpecialtyValue {
public:
    SpecialtyValue() = delete;

    // Not empty, equal to its trimmed form, at most 128 code points, no code point below 32 or
    // equal to 127.
    static bool isIdentifier(QStringView text);
    // A lower-case canonical UUID whose variant digit is 8, 9, a or b.
    static bool isUuid(QStringView text);
    static bool isUuid(const JsonValue* value);
    // Present with a value other than null.
    static bool given(const JsonObject& payload, const QString& key);
    static const JsonValue* givenValue(const JsonObject& payload, const QString& key);

    // The instant of a UTC text in the standard rendering: four-digit year (a sign and six
    // digits beyond -9999 to 9999), ".", three digits of milliseconds and three more only when
    // the microseconds are not zero, "Z". Any other text, a real instant or not, gives nothing.
    static std::optional<Instant> parseEventInstant(QStringView text);
    // The text rule: nothing when not given; else a non-empty trimmed text of at most
    // maxCodePoints code points without control characters; FormatError(code) otherwise.
    static std::optional<QString> text(const JsonObject& payload, const QString& key, const QString& code,
                                       qsizetype maxCodePoints = 256);
    static bool isText(const JsonValue& value, qsizetype maxCodePoints = 256);
    // The teeth rule: not given is an empty list; else at most maxTeeth integers that are FDI
    // teeth, in input order, duplicates kept. Nothing when the value breaks the rule.
    static std::optional<QList<int>> teeth(const JsonObject& payload, const QString& key, qsizetype maxTeeth);
    // A JSON integer that is a two-digit FDI tooth number (quadrants 1 to 4 with positions 1
    // to 8, quadrants 5 to 8 with positions 1 to 5).
    static bool isFdiTooth(const JsonValue& value);
    // A JSON integer from min to max; nothing otherwise.
    static std::optional<std::int64_t> integerIn(const JsonValue& value, std::int64_t min, std::int64_t max);

    // The index of the token equal to the text (a JSON text), or nothing.
    static std::optional<int> tokenIndex(const QStringList& tokens, const JsonValue& value);
    static std::optional<int> tokenIndex(const QStringList& tokens, QStringView text);
};

// The tokens of an enumeration, in declaration order (specialised per enumeration).
template <typename E>
struct SpecialtyTokens;

template <typename E>
std::optional<E> specialtyTryParse(QStringView text)
{
    if (const std::optional<int> i = SpecialtyValue::tokenIndex(SpecialtyTokens<E>::list(), text))
        return E(*i);
    return std::nullopt;
}

template <typename E>
std::optional<E> specialtyTryParse(const JsonValue& value)
{
    if (const std::optional<int> i = SpecialtyValue::tokenIndex(SpecialtyTokens<E>::list(), value))
        return E(*i);
    return std::nullopt;
}

template <typename E>
QString specialtyToken(E value)
{
    return SpecialtyTokens<E>::list().at(int(value));
}

#define HALVYRA_SPECIALTY_TOKENS(Enum, ...)                                                                 \
    template <>                                                                                             \
    struct SpecialtyTokens<Enum> {                                                                          \
        static const QStringList& list()                                                                    \
        {                                                                                                   \
            static const QStringList tokens{__VA_ARGS__};                                                   \
            return tokens;                                                                                  \
        }                                                                                                   \
    }
