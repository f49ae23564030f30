#pragma once

#include <QList>
#include <QString>
#include <optional>

// What a stock movement records, in declaration order; each has its wire name (the movement
// resource's event kind).
enum class InventoryMovementKind {
    opening,
    received,
    issued,
    used,
    wasted,
    expired,
    damaged,
    transferredOut,
    transferredIn,
    correction,
    reversal,
};

namespace InventoryMovementKinds {
const QList<InventoryMovementKind>& all();
// "opening", "received", "issued", "used", "wasted", "expired", "damaged", "transferred_out",
// "transferred_in", "correction", "reversal".
QString wireName(InventoryMovementKind kind);
std::optional<InventoryMovementKind> fromWireName(const QString& text);
}  // namespace InventoryMovementKinds
