#pragma once

#include <memory>

class QWidget;
class StockStore;

// Where the application opens the store room: Home's status overview ("Open the store room")
// and the Settings tile "Store room", both through the inventory cut-over gate.
class StockRoutes {
public:
    StockRoutes() = delete;
    // The page Home and Settings push: a gate that shows the store room over `store`.
    static QWidget* page(std::shared_ptr<StockStore> store);
    // Fills the Settings page's "store-room" tile (none: the tile is left as it is).
    static void installSettingsTiles(std::shared_ptr<StockStore> store);
};
