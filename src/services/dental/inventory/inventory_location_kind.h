#pragma once

#include <QList>
#include <QString>
#include <optional>

// The kind of a storage location, in declaration order; the wire name is the name.
enum class InventoryLocationKind { central, operatory, sterilization, refrigerator, mobile, custom };

namespace InventoryLocationKinds {
const QList<InventoryLocationKind>& all();
QString wireName(InventoryLocationKind kind);
std::optional<InventoryLocationKind> fromWireName(const QString& text);
}  // namespace InventoryLocationKinds
