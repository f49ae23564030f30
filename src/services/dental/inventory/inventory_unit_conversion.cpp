/*
 * Holds a unit's ratio to the base unit, with the constructor as the single gate: fromJson checks
 * the shape and then builds through it, so a ratio read from JSON meets the same rules as one made
 * in code.
 */
#include "services/dental/inventory/inventory_unit_conversion.h"

#include "runtime/format_error.h"
#include "services/dental/inventory/inventory_value.h"
#include "services/sync/sync_canonical_json.h"

InventoryUnitConversion::InventoryUnitConversion(QString unitCode, std::int64_t baseNumerator,
                                                 std::int64_t unitDenominator)
    : _unitCode(std::move(unitCode)), _baseNumerator(baseNumerator), _unitDenominator(unitDenominator)
{
    requireInventoryUnitCode(_unitCode);
    requireInventorySafeInteger(_baseNumerator, QStringLiteral("inventory_unit_numerator_invalid"));
    requireInventorySafeInteger(_unitDenominator, QStringLiteral("inventory_unit_denominator_invalid"));
    // Needed beside the divisor test below, which 0 / 1 would pass because its greatest common
    // divisor is 1.
    if (_baseNumerator < 1 || _unitDenominator < 1)
        throw FormatError(QStringLiteral("inventory_unit_ratio_invalid"));
    // Gives each ratio a single form, so comparing the fields compares the ratios: 10 / 2 is
    // refused, 5 / 1 accepted.
    if (InventoryValue::greatestCommonDivisor(_baseNumerator, _unitDenominator) != 1)
        throw FormatError(QStringLiteral("inventory_unit_ratio_noncanonical"));
}

InventoryUnitConversion InventoryUnitConversion::fromJson(const JsonValue& value)
{
    const JsonObject* o = value.objectPtr();
    const auto invalid = [] { return FormatError(QStringLiteral("inventory_unit_conversion_invalid")); };
    // A size of three together with the three lookups below rules out extra keys.
    if (!o || o->size() != 3)
        throw invalid();
    const JsonValue* code = o->find(QStringLiteral("unit_code"));
    const JsonValue* numerator = o->find(QStringLiteral("base_numerator"));
    const JsonValue* denominator = o->find(QStringLiteral("unit_denominator"));
    if (!code || !code->isString() || !numerator || !numerator->isInteger() || !denominator || !denominator->isInteger())
        throw invalid();
    return InventoryUnitConversion(*code->stringPtr(), numerator->toInteger(), denominator->toInteger());
}

JsonObject InventoryUnitConversion::toJson() const
{
    return SyncCanonicalJson::snapshot(JsonValue(JsonObject{{QStringLiteral("base_numerator"), _baseNumerator},
                                                            {QStringLiteral("unit_code"), _unitCode},
                                                            {QStringLiteral("unit_denominator"), _unitDenominator}}))
        .toObject();
}
