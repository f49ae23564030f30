#include "screens/stock/stock_routes.h"

#include "screens/settings/settings_screen.h"
#include "screens/settings/settings_tile_registry.h"
#include "screens/stock/inventory_cutover_gate.h"
#include "screens/stock/inventory_dashboard_screen.h"

QWidget* StockRoutes::page()
{
    auto* gate = new InventoryCutoverGate(&InventoryDashboardScreen::openOrLegacy);
    gate->setProperty("route", QStringLiteral("store-room"));
    return gate;
}

void StockRoutes::installSettingsTiles()
{
    SettingsTileRegistry::shared().fill(QStringLiteral("store-room"), [](const SettingsTileContext& context) -> QWidget* {
        const auto push = context.push;
        return context.page->buildSettingTile(
            QStringLiteral("Items, deliveries and what is left of them, with the batches dating out first."),
            ClinicalIcon::inboxOutline, QStringLiteral("Store room"), [push] {
                if (push)
                    push(StockRoutes::page());
            });
    });
}
