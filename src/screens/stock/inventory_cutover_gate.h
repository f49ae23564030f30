#pragma once

#include "services/stock/inventory_module_contribution.h"
#include "services/stock/verified_inventory_projection_cutover_capability.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QVBoxLayout;

// The one entry through which the application opens the clinic's stock: it asks whether the
// inventory contribution in scope has verified its cut-over from the store room and hands the
// answer to `builder`, which picks the screen. With no contribution (always, in this build)
// the answer is "no cut-over" at once, so the store room shows without a waiting state.
class InventoryCutoverGate : public QWidget {
    Q_OBJECT
public:
    using Builder = std::function<QWidget*(QWidget* context,
                                           const std::optional<VerifiedInventoryProjectionCutoverCapability>& capability)>;

    explicit InventoryCutoverGate(Builder builder, QWidget* parent = nullptr);

    QWidget* shown() const { return _shown; }

private:
    void dependenciesChanged();
    void show(const std::optional<VerifiedInventoryProjectionCutoverCapability>& capability);

    Builder _builder;
    QVBoxLayout* _layout = nullptr;
    QPointer<QWidget> _shown;
    std::shared_ptr<const InventoryModuleContribution> _lastContribution;
    bool _evaluated = false;
    int _generation = 0;
};
