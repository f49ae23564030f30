/*
 * Throws a StateError from the preflight once the supplied isCurrent callback answers false; with
 * no callback the check passes, and ensureComplete is a no-op.
 */
#include "services/pending_sync_state_bootstrapper.h"

#include "runtime/state_error.h"

PendingSyncStateBootstrapper::PendingSyncStateBootstrapper(Parameters parameters) : _parameters(std::move(parameters)) {}

void PendingSyncStateBootstrapper::preflightClock()
{
    if (_parameters.isCurrent && !_parameters.isCurrent())
        throw StateError(QStringLiteral("cloud_sync_database_rebound"));
}

void PendingSyncStateBootstrapper::ensureComplete() {}
