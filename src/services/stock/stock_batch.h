#pragma once

#include "runtime/json_value.h"
#include "utils/clinic_date_time.h"

#include <QString>
#include <optional>

// One delivery of a store-room item, as held in the shared setting "template_stock_batches".
struct StockBatch {
    // Batches dating out within this window are flagged (60 days).
    static constexpr std::int64_t kExpiryWindowSeconds = 5184000;

    QString id;
    QString itemId;
    QString batchNo;  // from the label, may be empty
    // The expiry day as picked (local midnight), or none.
    std::optional<ClinicDateTime> expiry;
    double purchaseRate = 0;
    double saleRate = 0;
    qint64 quantityReceived = 0;
    ClinicDateTime receivedAt;  // UTC

    // Expired from the first moment of its expiry day: the expiry is not later than local
    // midnight at the start of now's day. A batch without expiry never expires.
    bool isExpired(const ClinicDateTime& now) const;
    // Not expired, and the expiry falls before now plus the expiry window.
    bool expiresWithin(const ClinicDateTime& now) const;

    // The keys id, item_id, batch_no, expiry, purchase_rate, sale_rate, quantity_received,
    // received_at, in that order ("expiry" null when there is none).
    JsonObject toJson() const;
    // None unless it is a map with an id, an item id, a whole quantity and a readable
    // "received_at"; an unreadable expiry reads as none, unreadable rates as 0.
    static std::optional<StockBatch> tryFromJson(const JsonValue& value);
};
