#pragma once

#include "services/dental/dental_runtime_value_notifier.h"

#include <QList>
#include <memory>

// The thirteen slots through which the dental runtime publishes its module contributions, in
// their fixed order (dental core, operations, inventory, periodontal, imaging, lab, implant,
// endodontic, prosthodontic, paediatric, surgery and pathology, orthodontic, patient
// experience). The runtime is reader-only, so every slot holds nothing from start to end.
class DentalRuntimePublication {
public:
    DentalRuntimePublication();

    const QList<std::shared_ptr<DentalRuntimeValueNotifier>>& slots() const { return _slots; }
    int dispatchDepth() const { return _dispatchDepth; }

    // Empties every slot as one publication: listeners run once, after all slots are empty.
    // StateError "dental_runtime_publication_reentrant" when a slot is already publishing; on
    // any failure every slot is reset before the error propagates.
    void clear();

private:
    QList<std::shared_ptr<DentalRuntimeValueNotifier>> _slots;
    int _dispatchDepth = 0;
};
