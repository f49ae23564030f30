#pragma once

#include "services/sync_state_bootstrapper.h"

// The bootstrapper used until the sync bootstrap subsystem supplies its own: the preflight
// refuses a configuration that is no longer current, the full bootstrap seeds nothing (the
// sync tables are brought up to date by that subsystem) and completes.
class PendingSyncStateBootstrapper final : public SyncStateBootstrapper {
public:
    explicit PendingSyncStateBootstrapper(Parameters parameters);

    const QString& ownerToken() const override { return _parameters.ownerToken; }
    void preflightClock() override;
    void ensureComplete() override;

private:
    Parameters _parameters;
};
