#pragma once

#include "services/stock/inventory_module_contribution.h"
#include "services/stock/verified_inventory_projection_cutover_capability.h"

#include <memory>
#include <optional>

// The cut-over of one inventory contribution from the store room: this build verifies none, so
// it clears the store room's migration diagnostic and answers that there is no cut-over.
class LegacyStockMigrator {
public:
    explicit LegacyStockMigrator(std::shared_ptr<const InventoryModuleContribution> contribution);

    std::optional<VerifiedInventoryProjectionCutoverCapability> ensureCutover() const;

private:
    std::shared_ptr<const InventoryModuleContribution> _contribution;
};
