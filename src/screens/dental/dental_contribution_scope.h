#pragma once

#include "screens/dental/dental_contribution_scope_node.h"
#include "screens/dental/dental_contribution_watch.h"
#include "services/dental/dental_module_contributions.h"
#include "services/stock/inventory_module_contribution.h"

#include <QObject>
#include <functional>
#include <memory>

// How a widget finds the dental module contribution of type `Contribution` in force where it
// sits: the contribution of the nearest scope node above it (DentalContributionScopeNode).
// `of` only reads, once. `watch` makes the widget depend on it (DentalContributionWatch): the
// answer follows the widget wherever it is placed later, and `onChange` runs (on the UI thread,
// while the widget lives) each time the contribution in force there becomes another object. With
// no scope above, `of` answers none and `watch` the widget's fallback.
template <typename Contribution>
class DentalContributionScope {
public:
    using Value = std::shared_ptr<const Contribution>;

    static Value of(const QObject* position)
    {
        const DentalContributionScopeNode* node = DentalContributionScopeNode::nearest(position, Contribution::kSlot);
        return node ? cast(node->contribution()) : Value();
    }

    // The contribution in force for `dependant` now. Watching again looks the scope up again
    // and replaces the fallback (the callback so far hears when that changes the value), then
    // the callback when one is given.
    static Value watch(QObject* dependant, Value fallback = {}, std::function<void()> onChange = {})
    {
        DentalContributionWatch* watch = DentalContributionWatch::on(dependant, Contribution::kSlot);
        watch->watchAgain(std::move(fallback));
        if (onChange)
            watch->setOnChange(std::move(onChange));
        return cast(watch->value());
    }

    // A scope node for this contribution type, child of `above`.
    static DentalContributionScopeNode* place(QObject* above, Value contribution = {})
    {
        auto* node = new DentalContributionScopeNode(Contribution::kSlot, above);
        node->publish(std::move(contribution));
        return node;
    }

private:
    static Value cast(const std::shared_ptr<const void>& value)
    {
        return std::static_pointer_cast<const Contribution>(value);
    }
};

using DentalCoreContributionScope = DentalContributionScope<DentalCoreModuleContribution>;
using DentalOperationsContributionScope = DentalContributionScope<DentalOperationsModuleContribution>;
using PeriodontalContributionScope = DentalContributionScope<PeriodontalModuleContribution>;
using ImagingContributionScope = DentalContributionScope<ImagingModuleContribution>;
using LabContributionScope = DentalContributionScope<LabModuleContribution>;
using ImplantContributionScope = DentalContributionScope<ImplantModuleContribution>;
using EndodonticContributionScope = DentalContributionScope<EndodonticModuleContribution>;
using ProsthodonticContributionScope = DentalContributionScope<ProsthodonticModuleContribution>;
using PaediatricContributionScope = DentalContributionScope<PaediatricModuleContribution>;
using SurgeryPathologyContributionScope = DentalContributionScope<SurgeryPathologyModuleContribution>;
using OrthodonticContributionScope = DentalContributionScope<OrthodonticModuleContribution>;
using InventoryContributionScope = DentalContributionScope<InventoryModuleContribution>;
using PatientExperienceRuntimeScope = DentalContributionScope<PatientExperienceRuntimeContribution>;
