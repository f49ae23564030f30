#pragma once

#include "services/clinical_resources/clinical_resource_envelope.h"
#include "services/dental/inventory/inventory_unit_definition.h"

#include <QString>
#include <cstdint>
#include <optional>

// A stock item of the clinic ("dental.inventory_item.v1", scoped to the item itself).
// Quantities are whole numbers of the item's base unit; money is integer paise; the tax rate
// is taxNumerator / taxDenominator, in lowest terms and at most 1.
struct InventoryItem {
    QString itemId;
    QString name;
    QString category;
    InventoryUnitDefinition unitDefinition;
    std::int64_t minimumBaseQuantity = 0;
    std::int64_t maximumBaseQuantity = 0;
    std::int64_t reorderLevelBaseQuantity = 0;
    std::int64_t reorderQuantityBaseQuantity = 1;
    bool coldChainRequired = false;
    bool traceabilityRequired = false;
    bool active = true;
    bool archived = false;
    std::optional<QString> preferredSupplierId;
    std::optional<QString> barcode;
    std::optional<std::int64_t> purchaseRatePaise;
    std::optional<std::int64_t> taxNumerator;
    std::optional<std::int64_t> taxDenominator;

    // The item of a live envelope of the tenant; FormatError with the first code that applies
    // (the envelope rules, "inventory_item_tombstoned", the payload rules in field order, then
    // "inventory_item_state_invalid" and "inventory_item_tax_invalid").
    static InventoryItem fromEnvelope(const ClinicalResourceEnvelope& envelope, const QString& tenantNamespace);
};
