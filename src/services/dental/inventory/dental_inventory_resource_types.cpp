#include "services/dental/inventory/dental_inventory_resource_types.h"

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
    static const QStringList kinds{QStringLiteral("opening"),         QStringLiteral("received"),
                                   QStringLiteral("issued"),          QStringLiteral("used"),
                                   QStringLiteral("wasted"),          QStringLiteral("expired"),
                                   QStringLiteral("damaged"),         QStringLiteral("transferred_out"),
                                   QStringLiteral("transferred_in"),  QStringLiteral("correction"),
                                   QStringLiteral("reversal")};
    return kinds;
}

const QStringList& DentalInventoryResourceTypes::eventKindsOf(const QString& schemaName)
{
    static const QStringList configured{QStringLiteral("configured")};
    static const QStringList none;
    if (schemaName == MovementSchema)
        return movementKinds();
    return isReserved(schemaName) ? configured : none;
}
