/*
 * Turns raw form text into stored values and field messages for national IDs, phone numbers, fees
 * and allergy lists. The class holds no state. Validators and normalisers test the same shapes, so
 * a national ID that passes validateNationalId in a context is accepted by retainedNationalId in
 * that context. Blank text counts as absent and is settled before the shape is looked at.
 * Normalising a phone does not check it: text that validatePhone refuses comes back from
 * normalizePhone merely trimmed.
 */
#include "utils/clinic_form_utils.h"

#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/text_utils.h"
#include "utils/value_text.h"

#include <QStringList>

#include <cmath>

namespace {
// Shared by the stored-value normalisers and the storage case of validateNationalId, so both
// report the same text.
const QString kStoredShapeMessage = QStringLiteral("National ID must be blank, 4 ASCII digits, or 12 ASCII digits");

bool isBlank(const QString& text) { return TextUtils::trim(text).isEmpty(); }
}  // namespace

bool ClinicFormUtils::isAsciiDigits(QStringView text, qsizetype length)
{
    // The length is tested first, so text of the wrong size is refused unread. Digits of other
    // scripts fail below, because only U+0030 to U+0039 pass.
    if (text.size() != length)
        return false;
    for (QChar c : text) {
        if (c.unicode() < u'0' || c.unicode() > u'9')
            return false;
    }
    return true;
}

std::optional<QString> ClinicFormUtils::normalizeStoredNationalId(const QString& value)
{
    if (value.isNull() || isBlank(value))
        return std::nullopt;
    // Checked as it stands: a number with a stray space is not the number.
    if (isAsciiDigits(value, 4))
        return value;
    // Only the tail survives: "123456789012" becomes "9012".
    if (isAsciiDigits(value, 12))
        return value.right(4);
    throw FormatError(kStoredShapeMessage);
}

std::optional<QString> ClinicFormUtils::normalizeStoredNationalId(const JsonValue& value)
{
    if (value.isNull())
        return std::nullopt;
    // A JSON number is refused even when it has four digits, since a number could not keep the
    // leading zeros of "0042".
    if (!value.isString())
        throw FormatError(kStoredShapeMessage);
    return normalizeStoredNationalId(*value.stringPtr());
}

QString ClinicFormUtils::retainedNationalId(const QString& text, NationalIdValidationContext context)
{
    if (text.isNull() || isBlank(text))
        return QStringLiteral("");
    switch (context) {
    case NationalIdValidationContext::registration:
    case NationalIdValidationContext::replacement:
        // A new number must arrive whole. Four digits are refused here, so a remnant already on
        // file cannot count as a new number.
        if (isAsciiDigits(text, 12))
            return text.right(4);
        throw FormatError(QStringLiteral("Enter exactly 12 ASCII digits for a new national ID"));
    case NationalIdValidationContext::existing:
        if (isAsciiDigits(text, 4))
            return text;
        throw FormatError(QStringLiteral("Existing national ID remnant must be exactly 4 ASCII digits"));
    case NationalIdValidationContext::storage:
        return normalizeStoredNationalId(text).value_or(QStringLiteral(""));
    }
    // Reached only by a value outside the enumerators, since the cases above return or throw.
    return QStringLiteral("");
}

QString ClinicFormUtils::maskedNationalId(const QString& text)
{
    if (text.isNull() || isBlank(text))
        return QStringLiteral("");
    try {
        // The dereference holds because blank text, the one input that yields nullopt, has already
        // returned. "123456789012" and "9012" both show as "XXXX-XXXX-9012".
        return QStringLiteral("XXXX-XXXX-") + *normalizeStoredNationalId(text);
    } catch (const FormatError&) {
        return QStringLiteral("Stored value needs replacement");
    }
}

std::optional<QString> ClinicFormUtils::validateNationalId(const QString& text, NationalIdValidationContext context)
{
    if (text.isNull() || isBlank(text))
        return std::nullopt;
    switch (context) {
    case NationalIdValidationContext::existing:
        // A full 12-digit number is refused here, although the storage context accepts it.
        if (isAsciiDigits(text, 4))
            return std::nullopt;
        return QStringLiteral("Stored value needs replacement");
    case NationalIdValidationContext::storage:
        if (isAsciiDigits(text, 4) || isAsciiDigits(text, 12))
            return std::nullopt;
        return kStoredShapeMessage;
    case NationalIdValidationContext::registration:
    case NationalIdValidationContext::replacement:
        if (isAsciiDigits(text, 12))
            return std::nullopt;
        return QStringLiteral("Enter exactly 12 ASCII digits");
    }
    return std::nullopt;
}

QString ClinicFormUtils::digitsOnly(QStringView text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (c.unicode() >= u'0' && c.unicode() <= u'9')
            out += c;
    }
    return out;
}

QString ClinicFormUtils::normalizePhone(const QString& text)
{
    const QString trimmed = TextUtils::trim(text);
    if (trimmed.isEmpty())
        return trimmed;
    QString digits = digitsOnly(trimmed);
    // The leading 0 goes before the 10-digit test: "098765 43210" gives 09876543210, then
    // 9876543210, and is returned as "+919876543210".
    if (digits.size() == 11 && digits.startsWith(u'0'))
        digits.remove(0, 1);
    if (digits.size() == 10)
        return QStringLiteral("+91") + digits;
    // These digits already carry the country code, so only the plus sign is added.
    if (digits.size() == 12 && digits.startsWith(QStringLiteral("91")))
        return u'+' + digits;
    return trimmed;
}

std::optional<QString> ClinicFormUtils::validatePhone(const QString& text, bool required, const QString& emptyMessage)
{
    const QString trimmed = TextUtils::trim(text);
    if (trimmed.isEmpty())
        return required ? std::optional<QString>(emptyMessage) : std::nullopt;
    const QString digits = digitsOnly(trimmed);
    // These are the three shapes normalizePhone rewrites. Change both together, or text that
    // passes here would be stored as typed.
    const bool valid = digits.size() == 10 || (digits.size() == 11 && digits.startsWith(u'0'))
        || (digits.size() == 12 && digits.startsWith(QStringLiteral("91")));
    if (valid)
        return std::nullopt;
    return QStringLiteral("Enter a valid phone number");
}

std::optional<QString> ClinicFormUtils::validateFee(const QString& text, bool required, const QString& emptyMessage)
{
    const QString trimmed = TextUtils::trim(text);
    if (trimmed.isEmpty())
        return required ? std::optional<QString>(emptyMessage) : std::nullopt;
    const auto amount = ValueText::parseReal(trimmed);
    // parseReal accepts "NaN" and "Infinity" and reads "1e999" as an infinity, so the finite test
    // is what keeps them out. Zero is a valid fee.
    if (amount && std::isfinite(*amount) && *amount >= 0)
        return std::nullopt;
    return QStringLiteral("Enter a valid amount");
}

std::optional<QString> ClinicFormUtils::validateRequiredTrimmed(const QString& text, const QString& message)
{
    if (text.isNull() || isBlank(text))
        return message;
    return std::nullopt;
}

QString ClinicFormUtils::encodeAllergies(const QString& commaSeparated)
{
    JsonArray items;
    for (QStringView piece : QStringView(commaSeparated).split(u',')) {
        const QString name = TextUtils::trim(piece);
        // Empty pieces are dropped but repeated names are kept: "Dust, ,Pollen," gives two names,
        // and blank text gives an empty array.
        if (!name.isEmpty())
            items.append(name);
    }
    return QString::fromUtf8(JsonWriter::write(items));
}

QString ClinicFormUtils::decodeAllergies(const JsonValue& stored)
{
    const QString text = ValueText::of(stored);
    if (isBlank(text))
        return QStringLiteral("");
    const auto decoded = JsonReader::read(text.toUtf8());
    if (!decoded || !decoded.value.isArray())
        return QStringLiteral("");
    QStringList names;
    for (const JsonValue& item : decoded.value.toArray()) {
        // Items need not be strings: the number 5 reads as "5", while a null reads as empty text
        // and is dropped.
        const QString name = TextUtils::trim(ValueText::of(item));
        if (!name.isEmpty())
            names.append(name);
    }
    return names.join(QStringLiteral(", "));
}

int ClinicFormUtils::encodeNkdaFlag(const QString& allergyText, bool ticked)
{
    // Written text wins over the tick, so the flag cannot contradict a recorded allergy.
    return ticked && isBlank(allergyText) ? 1 : 0;
}
