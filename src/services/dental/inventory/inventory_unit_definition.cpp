/*
 * Reads and writes an item's unit table. The base unit is put in first and each listed conversion
 * is then checked against it, so the finished table holds the base whether or not the input listed
 * it.
 */
#include "services/dental/inventory/inventory_unit_definition.h"

#include "runtime/format_error.h"
#include "services/dental/inventory/inventory_value.h"
#include "services/sync/sync_canonical_json.h"

#include <QSet>

InventoryUnitDefinition InventoryUnitDefinition::fromJson(const JsonValue& value)
{
    const JsonObject* o = value.objectPtr();
    const auto invalid = [] { return FormatError(QStringLiteral("inventory_unit_definition_invalid")); };
    if (!o || o->size() != 2)
        throw invalid();
    const JsonValue* base = o->find(QStringLiteral("base_unit_code"));
    const JsonValue* list = o->find(QStringLiteral("conversions"));
    if (!base || !base->isString() || !list || !list->isArray())
        throw invalid();
    const JsonArray& entries = *list->arrayPtr();
    // Bounds the work before any entry is parsed.
    if (entries.size() > MaxUnits)
        throw FormatError(QStringLiteral("inventory_unit_conversion_count_invalid"));
    InventoryUnitDefinition d;
    d._baseUnitCode = *base->stringPtr();
    requireInventoryUnitCode(d._baseUnitCode);
    d._conversions.insert(d._baseUnitCode, InventoryUnitConversion(d._baseUnitCode, 1, 1));
    // Kept apart from the map, which already holds the base unit. The base may thus be listed once
    // at 1 / 1, while a second listing is a duplicate.
    QSet<QString> listed;
    for (const JsonValue& entry : entries) {
        const InventoryUnitConversion conversion = InventoryUnitConversion::fromJson(entry);
        if (conversion.unitCode() == d._baseUnitCode && !conversion.isIdentity())
            throw FormatError(QStringLiteral("inventory_unit_base_ratio_invalid"));
        if (listed.contains(conversion.unitCode()))
            throw FormatError(QStringLiteral("inventory_unit_duplicate_code"));
        listed.insert(conversion.unitCode());
        d._conversions.insert(conversion.unitCode(), conversion);
        // Catches what the first count cannot: 32 entries without the base make 33 units.
        if (d._conversions.size() > MaxUnits)
            throw FormatError(QStringLiteral("inventory_unit_conversion_count_invalid"));
    }
    return d;
}

JsonObject InventoryUnitDefinition::toJson() const
{
    JsonArray list;
    // QMap iterates in key order, so equal tables give equal lists. The base is written too, and
    // fromJson accepts it as the identity.
    for (const InventoryUnitConversion& c : _conversions)
        list.append(c.toJson());
    return SyncCanonicalJson::snapshot(JsonValue(JsonObject{{QStringLiteral("base_unit_code"), _baseUnitCode},
                                                            {QStringLiteral("conversions"), list}}))
        .toObject();
}
