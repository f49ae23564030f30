/*
 * Supplies the field readers and format rules shared by the inventory decoders. A reader takes a
 * possibly null pointer to a JSON value and, in most cases, the caller's error code, and either
 * returns a checked value or throws a FormatError with that code. The optional readers turn absent
 * or null into nullopt and otherwise pass to the strict ones, so both apply the same rules.
 * Payloads are meant to pass snapshotMap and exactKeys before their fields are read.
 */
#include "services/dental/inventory/inventory_value.h"

#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/dental/core/dental_core_canonical_value.h"
#include "services/sync/sync_canonical_json.h"

#include <cstdlib>

namespace {

[[noreturn]] void refuse(const QString& code)
{
    throw FormatError(code);
}

bool isAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

} // namespace

bool InventoryValue::isIdentifier(const QString& text)
{
    if (text.isEmpty() || TextUtils::utf8Length(text) > MaxIdentifierBytes)
        return false;
    // Refuses spaces, control characters and DEL, so "a b" is no identifier; characters beyond
    // ASCII pass, though they cost more of the byte limit.
    for (const QChar c : text)
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f)
            return false;
    return true;
}

// One to 32 characters starting with a lowercase letter: "ml_5" passes, "5ml" and "Ml" do not.
bool InventoryValue::isUnitCode(const QString& text)
{
    if (text.isEmpty() || text.size() > 32 || !(text[0] >= u'a' && text[0] <= u'z'))
        return false;
    for (const QChar c : text)
        if (!((c >= u'a' && c <= u'z') || isAsciiDigit(c) || c == u'_'))
            return false;
    return true;
}

std::int64_t InventoryValue::greatestCommonDivisor(std::int64_t a, std::int64_t b)
{
    // Callers pass safe integers, so the absolute values cannot overflow.
    a = std::llabs(a);
    b = std::llabs(b);
    // Euclid's algorithm. For 12 and 18 the pair goes (18, 12), (12, 6), (6, 0), giving 6. With
    // one argument zero the result is the other, a fact the ratio checks rely on.
    while (b != 0) {
        const std::int64_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

QString InventoryValue::identifier(const JsonValue* value, const QString& code)
{
    if (!value || !value->isString() || !isIdentifier(*value->stringPtr()))
        refuse(code);
    return *value->stringPtr();
}

std::optional<QString> InventoryValue::optionalIdentifier(const JsonValue* value, const QString& code)
{
    if (!value || value->isNull())
        return std::nullopt;
    return identifier(value, code);
}

QString InventoryValue::boundedText(const JsonValue* value, qsizetype maxBytes, const QString& code)
{
    if (!value || !value->isString())
        refuse(code);
    const QString& text = *value->stringPtr();
    // The limit counts UTF-8 bytes, so text with accents reaches it with fewer characters.
    if (!TextUtils::isCanonical(text) || TextUtils::utf8Length(text) > maxBytes)
        refuse(code);
    // Line feed is the one control character below 32 let through; tab and carriage return are
    // refused.
    for (const QChar c : text)
        if (c.unicode() < 32 && c.unicode() != 10)
            refuse(code);
    return text;
}

std::optional<QString> InventoryValue::optionalText(const JsonValue* value, qsizetype maxBytes, const QString& code)
{
    if (!value || value->isNull())
        return std::nullopt;
    return boundedText(value, maxBytes, code);
}

std::int64_t InventoryValue::nonNegativeInteger(const JsonValue* value, const QString& code)
{
    // The integer test comes before toInteger, and the safe range keeps out values above what a
    // JSON number can carry exactly as a double.
    if (!value || !value->isInteger() || value->toInteger() < 0
        || !DentalCoreCanonicalValue::isSafeInteger(value->toInteger()))
        refuse(code);
    return value->toInteger();
}

std::int64_t InventoryValue::positiveInteger(const JsonValue* value, const QString& code)
{
    const std::int64_t n = nonNegativeInteger(value, code);
    if (n == 0)
        refuse(code);
    return n;
}

// Takes no code from the caller because it serves movement corrections; zero is refused since it
// would change nothing.
std::int64_t InventoryValue::signedNonZeroInteger(const JsonValue* value)
{
    const QString code = QStringLiteral("inventory_movement_quantity_invalid");
    if (!value || !value->isInteger() || value->toInteger() == 0
        || !DentalCoreCanonicalValue::isSafeInteger(value->toInteger()))
        refuse(code);
    return value->toInteger();
}

bool InventoryValue::boolean(const JsonValue* value, const QString& code)
{
    if (!value || !value->isBool())
        refuse(code);
    return value->toBool();
}

Instant InventoryValue::timestamp(const JsonValue* value, const QString& code)
{
    if (!value || !value->isString())
        refuse(code);
    const std::optional<Instant> at = ClinicalResourceCodec::parseTimestamp(*value->stringPtr());
    if (!at)
        refuse(code);
    return *at;
}

std::optional<Instant> InventoryValue::expiryDate(const JsonValue* value, const QString& code)
{
    if (!value || value->isNull())
        return std::nullopt;
    if (!value->isString())
        refuse(code);
    const QString& t = *value->stringPtr();
    // The length test must come first, as the fixed positions below are indexed without further
    // checks.
    if (t.size() != 10 || t[4] != u'-' || t[7] != u'-')
        refuse(code);
    // Checked digit by digit because toInt would also accept a sign, reading "+3" as month 3.
    for (const int i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!isAsciiDigit(t[i]))
            refuse(code);
    const int year = t.left(4).toInt();
    const int month = t.mid(5, 2).toInt();
    const int day = t.mid(8, 2).toInt();
    // Four digits cannot exceed 9999, so in practice this turns away year 0000.
    if (year < 1 || year > 9999)
        refuse(code);
    // A day the month does not have (30 February) names no date; neither does month 13.
    bool ok = false;
    const Instant midnight = Instant::fromUtc(year, month, day, 0, 0, 0, 0, &ok);
    if (!ok)
        refuse(code);
    return midnight;
}

// The inverse of expiryDate, for whole UTC days in years 1 to 9999.
QString InventoryValue::formatExpiryDate(Instant date)
{
    const QString code = QStringLiteral("inventory_expiry_date_invalid");
    std::int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    const std::int64_t micros = date.micros();
    const std::int64_t perDay = 86'400'000'000LL;
    // An instant with a time of day is refused rather than cut to its date. The division below is
    // then exact, so days before 1970 need no rounding.
    if (micros % perDay != 0)
        refuse(code);
    Instant::civilFromDays(micros / perDay, y, m, d);
    if (y < 1 || y > 9999)
        refuse(code);
    // Zero padding keeps the fixed ten-character form that expiryDate demands: year 987 is written
    // "0987".
    return QStringLiteral("%1-%2-%3")
        .arg(y, 4, 10, QChar(u'0'))
        .arg(m, 2, 10, QChar(u'0'))
        .arg(d, 2, 10, QChar(u'0'));
}

// A missing required key and an unknown key give the same code, and the values themselves are not
// looked at.
void InventoryValue::exactKeys(const JsonObject& snapshot, const QStringList& optional, const QStringList& required)
{
    for (const QString& key : required)
        if (!snapshot.contains(key))
            refuse(QStringLiteral("inventory_payload_keys_invalid"));
    for (const auto& [key, value] : snapshot)
        if (!required.contains(key) && !optional.contains(key))
            refuse(QStringLiteral("inventory_payload_keys_invalid"));
}

JsonObject InventoryValue::snapshotMap(const JsonValue& payload)
{
    JsonObject snapshot = DentalCoreCanonicalValue::snapshotMap(payload);
    // Measures the canonical encoding, so spacing or key order in the received text does not
    // affect the limit.
    if (SyncCanonicalJson::encodeUtf8(JsonValue(snapshot)).size() > MaxPayloadBytes)
        refuse(QStringLiteral("inventory_payload_too_large"));
    return snapshot;
}

// Lowest terms also fix the form of zero: 0 / 1 passes, while 0 / 5 has divisor 5 and is refused.
void InventoryValue::canonicalRational(std::int64_t numerator, std::int64_t denominator)
{
    if (numerator < 0 || denominator < 1 || !DentalCoreCanonicalValue::isSafeInteger(numerator)
        || !DentalCoreCanonicalValue::isSafeInteger(denominator) || greatestCommonDivisor(numerator, denominator) != 1)
        refuse(QStringLiteral("inventory_item_tax_invalid"));
}

// Lets the unit conversion constructor check its plain integers, where no JSON value is at hand.
void requireInventorySafeInteger(std::int64_t value, const QString& code)
{
    if (!DentalCoreCanonicalValue::isSafeInteger(value))
        throw FormatError(code);
}

void requireInventoryUnitCode(const QString& text)
{
    if (!InventoryValue::isUnitCode(text))
        throw FormatError(QStringLiteral("inventory_unit_code_invalid"));
}
