/*
 * Ties each location kind to its wire text in both directions, with wireName as the one table and
 * fromWireName searching it through all().
 */
#include "services/dental/inventory/inventory_location_kind.h"

// A new kind must be added here and in wireName: one left out of this list is not found by
// fromWireName.
const QList<InventoryLocationKind>& InventoryLocationKinds::all()
{
    using K = InventoryLocationKind;
    static const QList<K> kinds{K::central, K::operatory, K::sterilization, K::refrigerator, K::mobile, K::custom};
    return kinds;
}

QString InventoryLocationKinds::wireName(InventoryLocationKind kind)
{
    switch (kind) {
    case InventoryLocationKind::central: return QStringLiteral("central");
    case InventoryLocationKind::operatory: return QStringLiteral("operatory");
    case InventoryLocationKind::sterilization: return QStringLiteral("sterilization");
    case InventoryLocationKind::refrigerator: return QStringLiteral("refrigerator");
    case InventoryLocationKind::mobile: return QStringLiteral("mobile");
    case InventoryLocationKind::custom: return QStringLiteral("custom");
    }
    // Reached only by a value that is none of the enumerators, such as one cast from an integer.
    return {};
}

std::optional<InventoryLocationKind> InventoryLocationKinds::fromWireName(const QString& text)
{
    // "mobile" matches on the fifth pass; "Mobile" matches none and gives nullopt.
    for (const InventoryLocationKind kind : all())
        if (wireName(kind) == text)
            return kind;
    return std::nullopt;
}
