/*
 * Chooses which stock screen fills the widget by asking the builder for one each time the answer
 * about the cut-over changes. Evaluation shows a screen without a capability first, then replaces
 * it when the check completes.
 */
#include "screens/stock/inventory_cutover_gate.h"

#include "runtime/ui_task.h"
#include "screens/dental/dental_contribution_scope.h"
#include "services/stock/legacy_stock_migrator.h"

#include <QVBoxLayout>

InventoryCutoverGate::InventoryCutoverGate(Builder builder, QWidget* parent) : QWidget(parent), _builder(std::move(builder))
{
    setObjectName(QStringLiteral("inventory-cutover-gate"));
    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(0, 0, 0, 0);
    dependenciesChanged();
}

void InventoryCutoverGate::dependenciesChanged()
{
    // The inventory scope above the gate (the application root's, once the gate is placed there).
    const std::shared_ptr<const InventoryModuleContribution> contribution =
        InventoryContributionScope::watch(this, {}, [this] { dependenciesChanged(); });
    // `_evaluated` is needed because `_lastContribution` starts null and would otherwise equal a
    // missing contribution on the first call.
    if (_evaluated && contribution == _lastContribution)
        return;
    _evaluated = true;
    _lastContribution = contribution;
    // Raised even without a contribution, so a check still running from an earlier call is
    // dropped: a result tagged 1 is ignored once the counter is 2.
    const int generation = ++_generation;
    if (!contribution) {
        show(std::nullopt);
        return;
    }
    // While the cut-over is being checked the builder is asked with none.
    show(std::nullopt);
    UiTask::run(
        this, [contribution] { return LegacyStockMigrator(contribution).ensureCutover(); },
        [this, generation](UiTask::Outcome<std::optional<VerifiedInventoryProjectionCutoverCapability>> outcome) {
            if (generation != _generation)
                return;
            show(outcome.ok() ? *outcome.value : std::nullopt);
        });
}

void InventoryCutoverGate::show(const std::optional<VerifiedInventoryProjectionCutoverCapability>& capability)
{
    QWidget* next = _builder ? _builder(this, capability) : nullptr;
    if (_shown) {
        _layout->removeWidget(_shown);
        // Deletion waits for the event loop, so the old screen is hidden at once.
        _shown->hide();
        _shown->deleteLater();
    }
    _shown = next;
    if (next)
        _layout->addWidget(next);
}
