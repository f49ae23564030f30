/*
 * Holds the location kinds to a fixed list of wire names in a fixed order, takes each kind to its
 * name and back, and refuses a name in another case.
 */
#include "services/dental/inventory/inventory_location.h"
#include "services/dental/inventory/inventory_location_kind.h"

#include <gtest/gtest.h>

TEST(InventoryLocationKind, WireNamesInDeclarationOrder)
{
    const QStringList expected{"central", "operatory", "sterilization", "refrigerator", "mobile", "custom"};
    EXPECT_EQ(InventoryLocation::kinds(), expected);
    for (const InventoryLocationKind kind : InventoryLocationKinds::all())
        EXPECT_EQ(InventoryLocationKinds::fromWireName(InventoryLocationKinds::wireName(kind)), kind);
    EXPECT_FALSE(InventoryLocationKinds::fromWireName(QStringLiteral("Central")).has_value());
}
