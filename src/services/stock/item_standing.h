#pragma once

#include "services/stock/batch_standing.h"
#include "services/stock/stock_item.h"

#include <QList>

// One active item with its batches in issue order, as of the moment the standing was made.
struct ItemStanding {
    StockItem item;
    QList<BatchStanding> batches;
    ClinicDateTime asOf;  // local

    // What can still be dispensed: the remaining quantities of the batches not expired as of
    // asOf (negative ones included).
    qint64 usable() const;
    // A reorder level of at least 1, and usable at or below it.
    bool isLow() const;
    // Batches with stock that date out within the expiry window.
    QList<BatchStanding> expiringWithin() const;
    // Batches with stock that have expired.
    QList<BatchStanding> expiredWithStock() const;
    // Low, or a batch dating out or expired with stock: the store room lists it first.
    bool needsAttention() const;
};
