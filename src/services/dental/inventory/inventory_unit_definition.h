#pragma once

#include "runtime/json_value.h"
#include "services/dental/inventory/inventory_unit_conversion.h"

#include <QMap>
#include <QString>

// The unit an item is counted in and how its other units relate to it: a table of at most 32
// units ordered by unit code (UTF-16 code units), always holding the base unit at 1 / 1.
class InventoryUnitDefinition {
public:
    static constexpr int MaxUnits = 32;

    // {"base_unit_code": text, "conversions": [conversion, ...]}. FormatErrors:
    // "inventory_unit_definition_invalid" (shape), "inventory_unit_conversion_count_invalid"
    // (more than 32 entries, or more than 32 units with the base), "inventory_unit_code_invalid",
    // the conversion codes, "inventory_unit_base_ratio_invalid" (the base listed other than
    // 1 / 1), "inventory_unit_duplicate_code" (a unit listed twice).
    static InventoryUnitDefinition fromJson(const JsonValue& value);
    // The same form, conversions sorted by unit code with the base among them (read-only).
    JsonObject toJson() const;

    const QString& baseUnitCode() const { return _baseUnitCode; }
    const QMap<QString, InventoryUnitConversion>& conversions() const { return _conversions; }
    bool operator==(const InventoryUnitDefinition&) const = default;

private:
    InventoryUnitDefinition() = default;
    QString _baseUnitCode;
    QMap<QString, InventoryUnitConversion> _conversions;
};
