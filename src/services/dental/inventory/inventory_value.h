#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

// The value rules of the inventory records (items, locations, suppliers, stock movements).
// Every check takes a raw decoded value and returns it typed, or throws a FormatError whose
// message is the code the caller passed (the unit and rational rules carry fixed codes).
//
// Inventory identifier: 1 to 256 UTF-8 bytes, no blank, control character or DEL anywhere.
// Bounded text: not empty, equal to its trimmed form, within the field's UTF-8 byte bound, and
// no code point below 32 but line feed (DEL is allowed).
class InventoryValue {
public:
    static constexpr qsizetype MaxIdentifierBytes = 256;
    static constexpr qsizetype MaxPayloadBytes = 32'768;

    InventoryValue() = delete;

    static QString identifier(const JsonValue* value, const QString& code);
    static std::optional<QString> optionalIdentifier(const JsonValue* value, const QString& code);
    static QString boundedText(const JsonValue* value, qsizetype maxBytes, const QString& code);
    static std::optional<QString> optionalText(const JsonValue* value, qsizetype maxBytes, const QString& code);
    static std::int64_t nonNegativeInteger(const JsonValue* value, const QString& code);
    static std::int64_t positiveInteger(const JsonValue* value, const QString& code);
    // Code "inventory_movement_quantity_invalid".
    static std::int64_t signedNonZeroInteger(const JsonValue* value);
    static bool boolean(const JsonValue* value, const QString& code);
    // A canonical timestamp (27 characters, six fraction digits, "Z").
    static Instant timestamp(const JsonValue* value, const QString& code);
    // None for none (a null counts as none); else a real "YYYY-MM-DD" date with a year from 1
    // to 9999, as its midnight UTC.
    static std::optional<Instant> expiryDate(const JsonValue* value, const QString& code);
    // "YYYY-MM-DD" of a midnight UTC with a year from 1 to 9999; else
    // "inventory_expiry_date_invalid".
    static QString formatExpiryDate(Instant date);
    // Every required key present, every key present required or optional;
    // else "inventory_payload_keys_invalid".
    static void exactKeys(const JsonObject& snapshot, const QStringList& optional, const QStringList& required);
    // The canonical snapshot with its codes, and at most 32,768 bytes of JSON
    // ("inventory_payload_too_large").
    static JsonObject snapshotMap(const JsonValue& payload);
    // numerator >= 0, denominator >= 1, both safe, in lowest terms; else "inventory_item_tax_invalid".
    static void canonicalRational(std::int64_t numerator, std::int64_t denominator);

    static bool isIdentifier(const QString& text);
    static bool isUnitCode(const QString& text);
    static std::int64_t greatestCommonDivisor(std::int64_t a, std::int64_t b);
};

void requireInventorySafeInteger(std::int64_t value, const QString& code);
// The unit code pattern ^[a-z][a-z0-9_]{0,31}$; else "inventory_unit_code_invalid".
void requireInventoryUnitCode(const QString& text);
