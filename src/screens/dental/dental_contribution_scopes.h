#pragma once

#include "services/dental/dental_runtime_value_notifier.h"

#include <QList>
#include <QPointer>
#include <memory>

class DentalContributionScopeNode;
class DentalRuntimePublication;
class QObject;

// The thirteen contribution scopes the application root places above its navigator (dental
// core, operations, inventory, periodontal, imaging, lab, implant, endodontic, prosthodontic,
// paediatric, surgery and pathology, orthodontic, patient experience), each fed by the dental
// runtime's slot of the same type: when a slot changes, its scope carries the slot's value on
// the UI thread and tells its dependants if the object differs. The program's runtime publishes
// nothing, so there every scope carries none for the whole run.
class DentalContributionScopes {
public:
    // The nodes become children of `root`; `publication` must outlive this object.
    DentalContributionScopes(QObject* root, DentalRuntimePublication& publication);
    ~DentalContributionScopes();
    DentalContributionScopes(const DentalContributionScopes&) = delete;
    DentalContributionScopes& operator=(const DentalContributionScopes&) = delete;

    const QList<QPointer<DentalContributionScopeNode>>& nodes() const { return _nodes; }

private:
    struct Feed {
        std::shared_ptr<DentalRuntimeValueNotifier> slot;
        DentalRuntimePublicationSlot::Listener listener;
    };
    QList<QPointer<DentalContributionScopeNode>> _nodes;
    QList<Feed> _feeds;
};
