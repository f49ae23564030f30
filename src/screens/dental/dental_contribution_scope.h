#pragma once

#include "screens/dental/dental_contribution_scope_node.h"
#include "services/dental/dental_module_contributions.h"
#include "services/stock/inventory_module_contribution.h"

#include <QObject>
#include <functional>
#include <memory>

// How a widget finds the dental module contribution of type `Contribution` in force where it
// sits: the contribution of the nearest scope node above it (DentalContributionScopeNode).
// `of` only reads; `watch` also makes the caller depend on the scope it found, so that
// `onChange` runs (on the UI thread, while `dependant` lives) each time that scope comes to carry
// another object. With no scope above, both answer the fallback (none unless given).
template <typename Contribution>
class DentalContributionScope {
public:
    using Value = std::shared_ptr<const Contribution>;

    static Value of(const QObject* position)
    {
        const DentalContributionScopeNode* node = DentalContributionScopeNode::nearest(position, Contribution::kSlot);
        return node ? cast(node->contribution()) : Value();
    }

    static Value watch(const QObject* position, Value fallback = {}, QObject* dependant = nullptr,
                       std::function<void()> onChange = {})
    {
        DentalContributionScopeNode* node = DentalContributionScopeNode::nearest(position, Contribution::kSlot);
        if (!node)
            return fallback;
        if (dependant && onChange)
            QObject::connect(node, &DentalContributionScopeNode::changed, dependant, std::move(onChange));
        return cast(node->contribution());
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
using PatientExperienceRuntimeScope = DentalContributionScope<PatientExperienceRuntimeContribution>;
// The inventory scope is InventoryContributionScope (screens/stock), which looks up its node
// through DentalContributionScope<InventoryModuleContribution>.
