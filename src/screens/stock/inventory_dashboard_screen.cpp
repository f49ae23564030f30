#include "screens/stock/inventory_dashboard_screen.h"

#include "screens/stock/stock_screen.h"

QWidget* InventoryDashboardScreen::openOrLegacy(QWidget*, const std::optional<VerifiedInventoryProjectionCutoverCapability>&,
                                               std::shared_ptr<StockStore> store)
{
    // An inventory dashboard would take over only with a contribution in scope and a verified
    // cut-over; this build has neither, so the store room is always the screen.
    StockScreen::Options options;
    options.store = std::move(store);
    return new StockScreen(std::move(options));
}
