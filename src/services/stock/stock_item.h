#pragma once

#include "runtime/json_value.h"

#include <QString>
#include <optional>

// One thing the clinic keeps in its store room (a medicine, a consumable, a vaccine), as held
// in the shared setting "template_stock_items".
struct StockItem {
    QString id;
    QString name;
    QString unit;  // the counting unit as typed; may be empty
    // At or below this level the item counts as low; 0 (or below) never warns.
    qint64 reorderLevel = 0;
    bool active = true;

    // The keys id, name, unit, reorder_level, active, in that order.
    JsonObject toJson() const;
    // The lenient reading of a stored element: none unless it is a map with an id and a name.
    static std::optional<StockItem> tryFromJson(const JsonValue& value);
};
