#include "screens/stock/inventory_contribution_scope.h"

InventoryContributionScope& InventoryContributionScope::root()
{
    static InventoryContributionScope* scope = new InventoryContributionScope;
    return *scope;
}

void InventoryContributionScope::publish(std::shared_ptr<const InventoryModuleContribution> value)
{
    if (value == _value)
        return;
    _value = std::move(value);
    Q_EMIT changed();
}
