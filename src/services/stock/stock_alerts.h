#pragma once

// What the home screen counts of the store room: batches dating out within the expiry window
// or expired with stock on the shelf, and items at or below their reorder level.
struct StockAlerts {
    int expiringBatches = 0;
    int lowItems = 0;
};
