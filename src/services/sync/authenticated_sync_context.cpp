/*
 * Takes over the given fields and refuses a null roster, because admissionRegistry() dereferences
 * that pointer without a check.
 */
#include "services/sync/authenticated_sync_context.h"

#include "runtime/argument_error.h"
#include "services/sync/sync_admission_peer_registry.h"

AuthenticatedSyncContext::AuthenticatedSyncContext(Fields fields) : _f(std::move(fields))
{
    if (!_f.admissionRegistry)
        throw ArgumentError(QStringLiteral("admissionRegistry"), QStringLiteral("A roster is required."));
}
