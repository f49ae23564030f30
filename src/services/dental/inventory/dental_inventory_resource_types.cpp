/*
 * Maps each inventory schema name to its scope type and to the event kinds it may carry, by exact
 * comparison with the names in the header. The lists are built once, on first use, and handed out
 * by reference, so callers share them.
 */
#include "services/dental/inventory/dental_inventory_resource_types.h"

#include "services/dental/inventory/inventory_movement_kind.h"

bool DentalInventoryResourceTypes::isReserved(const QString& schemaName)
{
    return schemaName == ItemSchema || schemaName == LocationSchema || schemaName == SupplierSchema
        || schemaName == MovementSchema;
}

QString DentalInventoryResourceTypes::scopeTypeOf(const QString& schemaName)
{
    if (schemaName == ItemSchema || schemaName == MovementSchema)
        return QStringLiteral("stock_item");
    if (schemaName == LocationSchema)
        return QStringLiteral("stock_location");
    if (schemaName == SupplierSchema)
        return QStringLiteral("clinic");
    return {};
}

const QStringList& DentalInventoryResourceTypes::movementKinds()
{
    // Derived from the enum's own list, so the order follows InventoryMovementKinds::all() and a
    // kind added there appears here too.
    static const QStringList kinds = [] {
        QStringList names;
        for (const InventoryMovementKind kind : InventoryMovementKinds::all())
            names.append(InventoryMovementKinds::wireName(kind));
        return names;
    }();
    return kinds;
}

const QStringList& DentalInventoryResourceTypes::eventKindsOf(const QString& schemaName)
{
    static const QStringList configured{QStringLiteral("configured")};
    static const QStringList none;
    // Tested before isReserved, which also holds for movements and would give them "configured".
    if (schemaName == MovementSchema)
        return movementKinds();
    return isReserved(schemaName) ? configured : none;
}
