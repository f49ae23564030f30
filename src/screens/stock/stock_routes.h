#pragma once

class QWidget;

// Where the application opens the store room: Home's status overview ("Open the store room")
// and the Settings tile "Store room", both through the inventory cut-over gate.
class StockRoutes {
public:
    StockRoutes() = delete;
    // The page Home and Settings push: a gate that shows the store room.
    static QWidget* page();
    // Fills the Settings page's "store-room" tile.
    static void installSettingsTiles();
};
