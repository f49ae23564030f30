#pragma once

#include "services/stock/verified_inventory_projection_cutover_capability.h"

#include <memory>
#include <optional>

class QWidget;
class StockStore;

// Picks the screen that shows the clinic's stock: the store room unless an inventory
// contribution is in scope with a verified cut-over (which this build never has).
class InventoryDashboardScreen {
public:
    InventoryDashboardScreen() = delete;
    static QWidget* openOrLegacy(QWidget* context, const std::optional<VerifiedInventoryProjectionCutoverCapability>& capability,
                                 std::shared_ptr<StockStore> store);
};
