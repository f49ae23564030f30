/*
 * Joins the store to the screens that open it: the Settings tile pushes the page that `page`
 * makes, and that page's gate asks for the actual screen.
 */
#include "screens/stock/stock_routes.h"

#include "screens/settings/settings_screen.h"
#include "screens/settings/settings_tile_registry.h"
#include "screens/stock/inventory_cutover_gate.h"
#include "screens/stock/inventory_dashboard_screen.h"

QWidget* StockRoutes::page(std::shared_ptr<StockStore> store)
{
    // The builder keeps its own reference to the store, since the gate can call it more than once.
    auto* gate = new InventoryCutoverGate(
        [store](QWidget* context, const std::optional<VerifiedInventoryProjectionCutoverCapability>& capability) {
            return InventoryDashboardScreen::openOrLegacy(context, capability, store);
        });
    gate->setProperty("route", QStringLiteral("store-room"));
    return gate;
}

void StockRoutes::installSettingsTiles(std::shared_ptr<StockStore> store)
{
    if (!store)
        return;
    SettingsTileRegistry::shared().fill(QStringLiteral("store-room"), [store](const SettingsTileContext& context) -> QWidget* {
        // Copied out because the press handler runs after this call, when the context reference
        // may be gone.
        const auto push = context.push;
        return context.page->buildSettingTile(
            QStringLiteral("The items this clinic keeps and dispenses: deliveries, expiry warnings and what is left on the shelf."),
            ClinicalIcon::inboxOutline, QStringLiteral("Store room"), [push, store] {
                if (push)
                    push(StockRoutes::page(store));
            });
    });
}
