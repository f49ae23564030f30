/*
 * Maps the movement kinds to their wire names and back. The switch in wireName is the one place
 * the names are written; fromWireName searches all() through it, so the two directions cannot
 * disagree.
 */
#include "services/dental/inventory/inventory_movement_kind.h"

const QList<InventoryMovementKind>& InventoryMovementKinds::all()
{
    using K = InventoryMovementKind;
    // Built once on first use, so the returned reference stays valid. A new enumerator must be
    // added here by hand, or fromWireName will not find it.
    static const QList<K> kinds{K::opening, K::received,       K::issued,        K::used,       K::wasted,  K::expired,
                                K::damaged, K::transferredOut, K::transferredIn, K::correction, K::reversal};
    return kinds;
}

QString InventoryMovementKinds::wireName(InventoryMovementKind kind)
{
    switch (kind) {
    case InventoryMovementKind::opening: return QStringLiteral("opening");
    case InventoryMovementKind::received: return QStringLiteral("received");
    case InventoryMovementKind::issued: return QStringLiteral("issued");
    case InventoryMovementKind::used: return QStringLiteral("used");
    case InventoryMovementKind::wasted: return QStringLiteral("wasted");
    case InventoryMovementKind::expired: return QStringLiteral("expired");
    case InventoryMovementKind::damaged: return QStringLiteral("damaged");
    case InventoryMovementKind::transferredOut: return QStringLiteral("transferred_out");
    case InventoryMovementKind::transferredIn: return QStringLiteral("transferred_in");
    case InventoryMovementKind::correction: return QStringLiteral("correction");
    case InventoryMovementKind::reversal: return QStringLiteral("reversal");
    }
    // Reached just for a value outside the enumerators; the result is a null string.
    return {};
}

std::optional<InventoryMovementKind> InventoryMovementKinds::fromWireName(const QString& text)
{
    // The match is exact and case-sensitive: "transferred_out" is found, "transferredOut" gives
    // nullopt.
    for (const InventoryMovementKind kind : all())
        if (wireName(kind) == text)
            return kind;
    return std::nullopt;
}
