/*
 * Resets the store room's migration diagnostic on each call and returns nullopt, so callers must
 * be able to go on without a cut-over capability.
 */
#include "services/stock/legacy_stock_migrator.h"

#include "services/stock/stock_store.h"

LegacyStockMigrator::LegacyStockMigrator(std::shared_ptr<const InventoryModuleContribution> contribution)
    : _contribution(std::move(contribution))
{
}

std::optional<VerifiedInventoryProjectionCutoverCapability> LegacyStockMigrator::ensureCutover() const
{
    StockStore::setMigrationDiagnostic(std::nullopt);
    return std::nullopt;
}
