#pragma once

#include "runtime/json_value.h"
#include "services/dental/finance/money_amount.h"

#include <QString>
#include <cstdint>

// One priced line of an estimate snapshot: an item revision, its quantity, the unit price and
// the tax and discount of the whole line. Every refusal is a FormatError whose message is the
// code ("estimate_item_id_invalid", "estimate_item_revision_invalid",
// "estimate_item_quantity_invalid", "estimate_item_price_invalid", "estimate_item_tax_invalid",
// "estimate_item_discount_invalid", "estimate_item_subtotal_invalid",
// "estimate_item_disclosure_invalid", "estimate_item_total_invalid"; from JSON also
// "estimate_fields_invalid", "estimate_item_field_invalid" and the money codes).
class EstimateSnapshotItem {
public:
    struct Fields {
        QString itemId;
        std::int64_t itemRevision = 0;
        std::int64_t quantity = 0;
        MoneyAmount unitPrice = MoneyAmount::inr(0);
        MoneyAmount tax = MoneyAmount::inr(0);
        MoneyAmount discount = MoneyAmount::inr(0);
    };

    explicit EstimateSnapshotItem(Fields fields);
    static EstimateSnapshotItem fromJson(const JsonObject& json);

    const QString& itemId() const { return _f.itemId; }
    std::int64_t itemRevision() const { return _f.itemRevision; }
    std::int64_t quantity() const { return _f.quantity; }
    const MoneyAmount& unitPrice() const { return _f.unitPrice; }
    const MoneyAmount& tax() const { return _f.tax; }
    const MoneyAmount& discount() const { return _f.discount; }

    // The canonical read-only map.
    JsonObject toJson() const;
    QString canonicalJson() const;
    bool operator==(const EstimateSnapshotItem& other) const { return canonicalJson() == other.canonicalJson(); }

private:
    Fields _f;
};

inline size_t qHash(const EstimateSnapshotItem& item, size_t seed = 0)
{
    return qHash(item.canonicalJson(), seed);
}
