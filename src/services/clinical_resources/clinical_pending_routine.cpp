/*
 * Fails each call with a StateError that ends in owner, even an empty one.
 */
#include "services/clinical_resources/clinical_pending_routine.h"

#include "runtime/state_error.h"

void ClinicalPendingRoutine::invoke() const
{
    throw StateError(QStringLiteral("lifecycle_routine_pending:") + owner);
}
