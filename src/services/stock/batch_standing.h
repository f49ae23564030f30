#pragma once

#include "services/stock/stock_batch.h"

// A batch with what is left of it: the quantity received less every issue of its item that
// names it. Below 0 when more was issued than received (two devices dispensing from it before
// they synced); never clamped.
struct BatchStanding {
    StockBatch batch;
    qint64 remaining = 0;
};
