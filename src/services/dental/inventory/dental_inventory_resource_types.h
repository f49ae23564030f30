#pragma once

#include <QString>
#include <QStringList>

// The four record types of module "dental.inventory", all at schema version 1: their schema
// names (reserved: no other module may carry them), scope types and event kinds.
class DentalInventoryResourceTypes {
public:
    static constexpr char16_t ModuleId[] = u"dental.inventory";
    static constexpr char16_t ItemSchema[] = u"dental.inventory_item.v1";
    static constexpr char16_t LocationSchema[] = u"dental.inventory_location.v1";
    static constexpr char16_t SupplierSchema[] = u"dental.supplier.v1";
    static constexpr char16_t MovementSchema[] = u"dental.stock_movement.v1";

    DentalInventoryResourceTypes() = delete;

    static bool isReserved(const QString& schemaName);
    // "stock_item", "stock_location", "clinic", "stock_item"; empty for any other schema.
    static QString scopeTypeOf(const QString& schemaName);
    // The eleven movement kinds for movements, "configured" for the other three.
    static const QStringList& eventKindsOf(const QString& schemaName);
    static const QStringList& movementKinds();
};
