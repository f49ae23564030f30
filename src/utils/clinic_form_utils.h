#pragma once

#include "runtime/json_value.h"
#include "utils/national_id_validation_context.h"

#include <QString>
#include <QStringView>
#include <optional>

// The clinic's form rules. Validators take the field's text (a null QString is an
// absent value) and return the message to show under the field, or nothing; they
// never fail. Normalisers return the value to store; the strict ones fail with a
// FormatError whose message is the user's text.
//
// The national identity number (Aadhaar, 12 digits) is never kept whole: the clinic
// keeps only its last four digits.
class ClinicFormUtils {
public:
    ClinicFormUtils() = delete;

    // None for absent or blank; the 4 digits of a stored remnant or of a 12-digit
    // number; a FormatError otherwise (also for a value that is not text).
    static std::optional<QString> normalizeStoredNationalId(const QString& value);
    static std::optional<QString> normalizeStoredNationalId(const JsonValue& value);
    // The text to store (empty, or 4 digits) for a value entered in the context.
    static QString retainedNationalId(const QString& text, NationalIdValidationContext context);
    static QString maskedNationalId(const QString& text);
    static std::optional<QString> validateNationalId(
        const QString& text, NationalIdValidationContext context = NationalIdValidationContext::registration);

    static QString digitsOnly(QStringView text);
    // "+91" and 10 digits for an Indian mobile, "+91..." for 12 digits beginning 91;
    // anything else as typed (trimmed).
    static QString normalizePhone(const QString& text);
    static std::optional<QString> validatePhone(const QString& text, bool required = false,
                                                const QString& emptyMessage = QStringLiteral("Required"));
    static std::optional<QString> validateFee(const QString& text, bool required = true,
                                              const QString& emptyMessage = QStringLiteral("Required"));
    static std::optional<QString> validateRequiredTrimmed(const QString& text,
                                                          const QString& message = QStringLiteral("Required"));

    // The allergy list is stored as JSON text: an array of trimmed, non-empty names.
    static QString encodeAllergies(const QString& commaSeparated);
    // The stored list as display text, items joined with ", "; empty for anything
    // that is not a JSON array.
    static QString decodeAllergies(const JsonValue& stored);
    // 1 only when the box is ticked and no allergy is written, else 0.
    static int encodeNkdaFlag(const QString& allergyText, bool ticked);

    static bool isAsciiDigits(QStringView text, qsizetype length);
};
