/*
 * Holds the value checks that the specialty and screening codecs build on: identifiers, UUIDs,
 * instants, text, teeth, bounded integers and tokens. The functions keep no state and mostly
 * report a broken rule as false or an empty optional; text throws instead, because its empty
 * result already means "not given". The file-local helpers serve the UUID and instant readers and
 * rely on them for bounds checks.
 */
#include "services/dental/specialty/specialty_value.h"

#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_resources/dental_vocabulary.h"
#include "services/dental/core/dental_core_canonical_value.h"

namespace {

bool isLowerHex(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
}

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// The digits text[at, at + n) as a number, or -1 when one of them is not a digit.
int digitsAt(QStringView text, qsizetype at, int n)
{
    // The caller must make sure that at + n lies within the text. No sign is read, so -1 cannot be
    // mistaken for a number: "07" gives 7 and "-7" gives -1.
    int value = 0;
    for (int i = 0; i < n; ++i) {
        const QChar c = text[at + i];
        if (!isDigit(c))
            return -1;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

bool isLeapYear(std::int64_t y)
{
    // 2000 is a leap year and 1900 is not. Negative years work too, since a remainder of zero has
    // no sign.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(std::int64_t y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12, or the index leaves the table.
    return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

} // namespace

bool SpecialtyValue::isIdentifier(QStringView text)
{
    return !text.isEmpty() && TextUtils::trim(text) == text && DentalCoreCanonicalValue::codePointCount(text) <= 128
        && !DentalCoreCanonicalValue::hasControlCharacter(text);
}

bool SpecialtyValue::isUuid(QStringView text)
{
    // The length is settled first, so the fixed indexes below stay in range.
    if (text.size() != 36)
        return false;
    for (qsizetype i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != u'-' : !isLowerHex(text[i]))
            return false;
    }
    // Index 19 opens the fourth group. The version digit at index 14 is not restricted beyond
    // being hexadecimal.
    const QChar variant = text[19];
    return variant == u'8' || variant == u'9' || variant == u'a' || variant == u'b';
}

bool SpecialtyValue::isUuid(const JsonValue* value)
{
    return value && value->isString() && isUuid(*value->stringPtr());
}

bool SpecialtyValue::given(const JsonObject& payload, const QString& key)
{
    return givenValue(payload, key) != nullptr;
}

const JsonValue* SpecialtyValue::givenValue(const JsonObject& payload, const QString& key)
{
    const JsonValue* value = payload.find(key);
    // An explicit null is treated like an absent key, so callers built on this cannot tell them
    // apart.
    return value && !value->isNull() ? value : nullptr;
}

std::optional<Instant> SpecialtyValue::parseEventInstant(QStringView text)
{
    // The year: four digits for 0 to 9999, "-" and four digits for -9999 to -1, else a sign and
    // six digits; then "-MM-DDTHH:MM:SS.mmm", optionally "uuu", then "Z".
    qsizetype at = 0;
    std::int64_t year = 0;
    if (!text.isEmpty() && (text[0] == u'+' || text[0] == u'-')) {
        const bool negative = text[0] == u'-';
        // Digits at 5 and 6 mark the long form: in "+012345-" they are part of the year, whereas
        // in "-0044-03" index 5 is already the dash.
        const bool six = text.size() > 7 && isDigit(text[5]) && isDigit(text[6]);
        const int digits = six ? 6 : 4;
        if (text.size() < 1 + digits)
            return std::nullopt;
        const int value = digitsAt(text, 1, digits);
        if (value < 0)
            return std::nullopt;
        year = negative ? -value : value;
        // Only the years beyond the four-digit range take six digits and "+".
        if (six ? (year >= -9999 && year <= 9999) : (!negative || year == 0))
            return std::nullopt;
        at = 1 + digits;
    } else {
        if (text.size() < 4)
            return std::nullopt;
        const int value = digitsAt(text, 0, 4);
        if (value < 0)
            return std::nullopt;
        year = value;
        at = 4;
    }
    const QStringView rest = text.mid(at);
    // 20 characters end in milliseconds and "Z", 23 have three more digits. Fixing the size here
    // makes the offsets below valid.
    if (rest.size() != 20 && rest.size() != 23)
        return std::nullopt;
    const auto sep = [&](qsizetype i, char16_t c) { return rest[i] == QChar(c); };
    if (!sep(0, u'-') || !sep(3, u'-') || !sep(6, u'T') || !sep(9, u':') || !sep(12, u':') || !sep(15, u'.')
        || !sep(rest.size() - 1, u'Z'))
        return std::nullopt;
    const int month = digitsAt(rest, 1, 2);
    const int day = digitsAt(rest, 4, 2);
    const int hour = digitsAt(rest, 7, 2);
    const int minute = digitsAt(rest, 10, 2);
    const int second = digitsAt(rest, 13, 2);
    const int millis = digitsAt(rest, 16, 3);
    const int micros = rest.size() == 23 ? digitsAt(rest, 19, 3) : 0;
    // A non-digit arrives as -1 and falls below each lower bound. The month must be tested before
    // daysInMonth uses it as an index. 29 February 2023 and a second of 60 are both refused.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0
        || minute > 59 || second < 0 || second > 59 || millis < 0 || micros < 0)
        return std::nullopt;
    // Zero microseconds are never written out.
    if (rest.size() == 23 && micros == 0)
        return std::nullopt;
    const std::int64_t days = Instant::daysFromCivil(year, unsigned(month), unsigned(day));
    // Instants are kept within 100,000,000 days of the epoch (about 273,790 years either way);
    // a six-digit year beyond that names no instant, and its microseconds would not fit.
    if (days < -100'000'000 || days > 100'000'000)
        return std::nullopt;
    // The sum runs in 64 bits, as days is 64-bit. At the day limit it is about 8.64e18, below the
    // maximum of about 9.22e18. 1970-01-02T00:00:01.500Z has days = 1, hence 86,401 seconds and
    // 86,401,500,000 microseconds.
    return Instant::fromMicros((days * 86400 + hour * 3600 + minute * 60 + second) * 1'000'000LL + millis * 1000LL
                               + micros);
}

// A value that is not a JSON text, null included, gives false, so an optional field must be tested
// for presence first.
bool SpecialtyValue::isText(const JsonValue& value, qsizetype maxCodePoints)
{
    const QString* text = value.stringPtr();
    return text && !text->isEmpty() && TextUtils::trim(*text) == *text
        && DentalCoreCanonicalValue::codePointCount(*text) <= maxCodePoints
        && !DentalCoreCanonicalValue::hasControlCharacter(*text);
}

std::optional<QString> SpecialtyValue::text(const JsonObject& payload, const QString& key, const QString& code,
                                            qsizetype maxCodePoints)
{
    const JsonValue* value = givenValue(payload, key);
    // Absence is not an error here; only a value that is present and breaks the rule throws the
    // caller's code.
    if (!value)
        return std::nullopt;
    if (!isText(*value, maxCodePoints))
        throw FormatError(code);
    return value->toString();
}

std::optional<QList<int>> SpecialtyValue::teeth(const JsonObject& payload, const QString& key, qsizetype maxTeeth)
{
    const JsonValue* value = givenValue(payload, key);
    // An empty list stands for "not given", which keeps the empty optional free to mean a broken
    // rule.
    if (!value)
        return QList<int>{};
    const JsonArray* array = value->arrayPtr();
    if (!array || array->size() > maxTeeth)
        return std::nullopt;
    QList<int> teeth;
    for (const JsonValue& element : *array) {
        if (!element.isInteger())
            return std::nullopt;
        const std::int64_t n = element.toInteger();
        // One bad tooth discards the whole list; the teeth already read are not returned.
        if (!isFdiTooth(element))
            return std::nullopt;
        teeth << int(n);
    }
    return teeth;
}

bool SpecialtyValue::isFdiTooth(const JsonValue& value)
{
    // The range is tested on the 64-bit value, so the narrowing below cannot wrap a huge number
    // into a valid tooth.
    if (!value.isInteger() || value.toInteger() < 11 || value.toInteger() > 88)
        return false;
    const int n = int(value.toInteger());
    const std::optional<DentalQuadrant> quadrant = DentalVocabulary::quadrantOf(n);
    // The last digit is the position: 48 gives 8 and passes in a permanent quadrant, 56 gives 6
    // and fails in a primary one, and 50 gives 0 and fails anywhere.
    const int position = n % 10;
    return quadrant && position >= 1
        && position <= (DentalVocabulary::dentition(*quadrant) == DentalDentition::permanent ? 8 : 5);
}

std::optional<std::int64_t> SpecialtyValue::integerIn(const JsonValue& value, std::int64_t min, std::int64_t max)
{
    // Both bounds are inclusive; the type is tested before the number is read.
    if (!value.isInteger() || value.toInteger() < min || value.toInteger() > max)
        return std::nullopt;
    return value.toInteger();
}

std::optional<int> SpecialtyValue::tokenIndex(const QStringList& tokens, const JsonValue& value)
{
    const QString* text = value.stringPtr();
    return text ? tokenIndex(tokens, QStringView(*text)) : std::nullopt;
}

std::optional<int> SpecialtyValue::tokenIndex(const QStringList& tokens, QStringView text)
{
    // The first match wins. specialtyTryParse casts this index to its enumeration, so a token list
    // must keep the order of the enumerators.
    for (qsizetype i = 0; i < tokens.size(); ++i)
        if (tokens.at(i) == text)
            return int(i);
    return std::nullopt;
}
