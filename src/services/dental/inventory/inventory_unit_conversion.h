#pragma once

#include "runtime/json_value.h"

#include <QString>
#include <cstdint>

// How one unit of an item relates to its base unit: one unitCode is
// baseNumerator / unitDenominator base units, the ratio in lowest terms. A quantity in this
// unit converts to base units by multiplying by baseNumerator and dividing by unitDenominator.
class InventoryUnitConversion {
public:
    // FormatErrors in this order: "inventory_unit_code_invalid", "inventory_unit_numerator_invalid",
    // "inventory_unit_denominator_invalid", "inventory_unit_ratio_invalid" (either below 1),
    // "inventory_unit_ratio_noncanonical" (not in lowest terms).
    InventoryUnitConversion(QString unitCode, std::int64_t baseNumerator, std::int64_t unitDenominator);

    // A map of exactly "base_numerator", "unit_code" and "unit_denominator" (a text and two
    // integers), else "inventory_unit_conversion_invalid"; then the constructor's rules.
    static InventoryUnitConversion fromJson(const JsonValue& value);
    JsonObject toJson() const;  // read-only

    const QString& unitCode() const { return _unitCode; }
    std::int64_t baseNumerator() const { return _baseNumerator; }
    std::int64_t unitDenominator() const { return _unitDenominator; }
    bool isIdentity() const { return _baseNumerator == 1 && _unitDenominator == 1; }
    bool operator==(const InventoryUnitConversion&) const = default;

private:
    QString _unitCode;
    std::int64_t _baseNumerator;
    std::int64_t _unitDenominator;
};
