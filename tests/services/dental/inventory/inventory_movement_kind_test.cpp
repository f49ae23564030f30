#include "services/dental/inventory/dental_inventory_resource_types.h"
#include "services/dental/inventory/inventory_movement_kind.h"

#include <gtest/gtest.h>

// The wire names, in declaration order, are the movement resource's event kinds; nothing else
// (another case, blanks) reads back.
TEST(InventoryMovementKind, WireNamesInDeclarationOrder)
{
    const QStringList expected{"opening", "received",        "issued",         "used",       "wasted",  "expired",
                               "damaged", "transferred_out", "transferred_in", "correction", "reversal"};
    EXPECT_EQ(DentalInventoryResourceTypes::movementKinds(), expected);
    for (const InventoryMovementKind kind : InventoryMovementKinds::all())
        EXPECT_EQ(InventoryMovementKinds::fromWireName(InventoryMovementKinds::wireName(kind)), kind);
    for (const char* text : {"Opening", "transferredOut", " used", ""})
        EXPECT_FALSE(InventoryMovementKinds::fromWireName(QString::fromLatin1(text)).has_value()) << text;
}
