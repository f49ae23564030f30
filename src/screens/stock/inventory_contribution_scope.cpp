/*
 * Holds one shared contribution for the application; `publish` swaps it and signals, while the
 * lookup by position goes through the dental scope template.
 */
#include "screens/stock/inventory_contribution_scope.h"

#include "screens/dental/dental_contribution_scope.h"

InventoryContributionScope& InventoryContributionScope::root()
{
    // Allocated once and not deleted, so it outlives static destruction at exit.
    static InventoryContributionScope* scope = new InventoryContributionScope;
    return *scope;
}

void InventoryContributionScope::publish(std::shared_ptr<const InventoryModuleContribution> value)
{
    if (value == _value)
        return;
    // Stored before the signal, so slots read the new value.
    _value = std::move(value);
    Q_EMIT changed();
}

std::shared_ptr<const InventoryModuleContribution> InventoryContributionScope::watch(
    const QObject* position, std::shared_ptr<const InventoryModuleContribution> fallback, QObject* dependant,
    std::function<void()> onChange)
{
    return DentalContributionScope<InventoryModuleContribution>::watch(position, std::move(fallback), dependant,
                                                                       std::move(onChange));
}
