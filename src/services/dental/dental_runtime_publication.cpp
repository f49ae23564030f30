/*
 * Creates the slots and empties them as a group: clear() opens a publication on each slot, writes
 * nothing into it, then closes the slots in order, and listeners run in that last step. The slots
 * share a pointer to this object's depth counter, so none may be written once this object is gone.
 */
#include "services/dental/dental_runtime_publication.h"

#include "runtime/state_error.h"

DentalRuntimePublication::DentalRuntimePublication()
{
    for (const char* type :
         {"DentalCoreModuleContribution", "DentalOperationsModuleContribution", "InventoryModuleContribution",
          "PeriodontalModuleContribution", "ImagingModuleContribution", "LabModuleContribution",
          "ImplantModuleContribution", "EndodonticModuleContribution", "ProsthodonticModuleContribution",
          "PaediatricModuleContribution", "SurgeryPathologyModuleContribution", "OrthodonticModuleContribution",
          "PatientExperienceRuntimeContribution"})
        _slots.append(std::make_shared<DentalRuntimeValueNotifier>(QString::fromLatin1(type), &_dispatchDepth));
}

void DentalRuntimePublication::clear()
{
    const int depth = _dispatchDepth;
    try {
        for (const auto& slot : _slots)
            if (slot->isPublishing())
                throw StateError(QStringLiteral("dental_runtime_publication_reentrant"));
        for (const auto& slot : _slots)
            slot->beginPublication();
        for (const auto& slot : _slots)
            slot->setValue(std::any());
        // Raised only after the writes above, because setValue throws while the count is above 0.
        ++_dispatchDepth;
        for (const auto& slot : _slots) {
            try {
                slot->endPublication();
            } catch (...) {
                // One slot's failing listener does not keep the others from ending.
            }
        }
        --_dispatchDepth;
    } catch (...) {
        for (const auto& slot : _slots)
            slot->resetPublication();
        // Back to the depth on entry, not to 0: a clear() called from a listener enters at 1 and
        // must leave the outer count standing.
        _dispatchDepth = depth;
        throw;
    }
}
