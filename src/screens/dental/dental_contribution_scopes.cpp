/*
 * Creates one scope node per contribution kind under the root and keeps it supplied from the
 * publication slot whose type name matches. Each Kind pairs that name with a converter from
 * std::any to a type-erased pointer. The constructor publishes the slot's present value, then
 * registers a listener that forwards later ones; the destructor takes the listeners off again.
 */
#include "screens/dental/dental_contribution_scopes.h"

#include "screens/dental/dental_contribution_scope.h"
#include "services/dental/dental_runtime_publication.h"

#include <QMetaObject>

#include <functional>

namespace {

using Convert = std::function<std::shared_ptr<const void>(const std::any&)>;

struct Kind {
    const char* type;
    Convert convert;
};

template <typename Contribution>
Kind kind()
{
    return Kind{Contribution::kSlot, [](const std::any& value) -> std::shared_ptr<const void> {
                    // The pointer form of any_cast gives null on a type mismatch instead of
                    // throwing, so an empty or differently typed value becomes an empty
                    // contribution.
                    if (const auto* held = std::any_cast<std::shared_ptr<const Contribution>>(&value))
                        return *held;
                    return {};
                }};
}

// In the order of the runtime's slots.
const QList<Kind>& kinds()
{
    static const QList<Kind> all{
        kind<DentalCoreModuleContribution>(),       kind<DentalOperationsModuleContribution>(),
        kind<InventoryModuleContribution>(),        kind<PeriodontalModuleContribution>(),
        kind<ImagingModuleContribution>(),          kind<LabModuleContribution>(),
        kind<ImplantModuleContribution>(),          kind<EndodonticModuleContribution>(),
        kind<ProsthodonticModuleContribution>(),    kind<PaediatricModuleContribution>(),
        kind<SurgeryPathologyModuleContribution>(), kind<OrthodonticModuleContribution>(),
        kind<PatientExperienceRuntimeContribution>()};
    return all;
}

}  // namespace

DentalContributionScopes::DentalContributionScopes(QObject* root, DentalRuntimePublication& publication)
{
    for (const Kind& k : kinds()) {
        std::shared_ptr<DentalRuntimeValueNotifier> slot;
        for (const auto& candidate : publication.slots())
            if (candidate->typeName() == QLatin1String(k.type))
                slot = candidate;
        auto* node = new DentalContributionScopeNode(k.type, root);
        _nodes.append(node);
        // The node stays in place without a slot, carrying nothing, so a lookup of this type still
        // ends here.
        if (!slot)
            continue;
        node->publish(k.convert(slot->value()));
        QPointer<DentalContributionScopeNode> target(node);
        const Convert convert = k.convert;
        // Held weakly because the slot is given this listener: a strong pointer would make the two
        // keep each other alive.
        const std::weak_ptr<DentalRuntimeValueNotifier> weakSlot = slot;
        // The slot may change on any thread; the node takes the value on its own.
        auto listener = std::make_shared<const std::function<void()>>([target, convert, weakSlot] {
            const auto source = weakSlot.lock();
            if (!source || !target)
                return;
            std::shared_ptr<const void> value = convert(source->value());
            QMetaObject::invokeMethod(
                target.data(),
                [target, value] {
                    // Checked again because a queued call may run after the node has been
                    // destroyed.
                    if (target)
                        target->publish(value);
                },
                Qt::AutoConnection);
        });
        slot->addListener(listener);
        _feeds.append(Feed{slot, listener});
    }
}

DentalContributionScopes::~DentalContributionScopes()
{
    for (const Feed& feed : _feeds)
        feed.slot->removeListener(feed.listener);
}
