#pragma once

#include "services/stock/inventory_module_contribution.h"

#include <QObject>
#include <functional>
#include <memory>

// The inventory contribution in force for every screen of the application: what the dental
// runtime publishes (always none in this build). Screens that depend on it read it with
// `watch` and follow `changed`. UI thread.
class InventoryContributionScope : public QObject {
    Q_OBJECT
public:
    static InventoryContributionScope& root();

    std::shared_ptr<const InventoryModuleContribution> value() const { return _value; }
    void publish(std::shared_ptr<const InventoryModuleContribution> value);

    // The contribution in scope (none when nothing is published).
    static std::shared_ptr<const InventoryModuleContribution> watch() { return root().value(); }
    // The contribution of the nearest inventory scope above `position` (the application root
    // places one above its navigator), `onChange` running while `dependant` lives each time
    // that scope carries another object; the fallback (none unless named) when no scope is
    // above.
    static std::shared_ptr<const InventoryModuleContribution> watch(
        const QObject* position, std::shared_ptr<const InventoryModuleContribution> fallback = {},
        QObject* dependant = nullptr, std::function<void()> onChange = {});

Q_SIGNALS:
    void changed();

private:
    std::shared_ptr<const InventoryModuleContribution> _value;
};
