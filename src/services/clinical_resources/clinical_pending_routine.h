#pragma once

#include <QString>

// The provider bound for a lifecycle routine whose owning service is not part of the build
// yet. It keeps its place in the catalogue (the coverage check finds the handler) but does no
// work: invoking it throws StateError "lifecycle_routine_pending:<owner>", so nothing can take a
// stand-in for the real routine. A consumer tells it apart by its type.
struct ClinicalPendingRoutine {
    QString owner;  // the routine's owner, e.g. "RetentionService.policy"

    [[noreturn]] void invoke() const;
};
